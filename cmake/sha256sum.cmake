# cmake -DFILE=<path> -P sha256sum.cmake: writes <path>.sha256 as sha256sum(1) does, so that
# `sha256sum -c <name>.sha256` checks it beside the file.
file(SHA256 ${FILE} hash)
get_filename_component(name ${FILE} NAME)
file(WRITE ${FILE}.sha256 "${hash}  ${name}\n")
