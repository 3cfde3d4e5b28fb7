/*
 * Turns host names into address lists through c-ares, without blocking the thread that drives it.
 * A look-up opens a flight for the lower-cased name or joins the one open; when c-ares ends the
 * query, the outcome is queued, a good one is also cached, and the next `process` call passes it
 * to each waiter. A flight stays open until that hand-out, so late callers still join it. The
 * c-ares channel is replaced only while no flight is open, because destroying a channel ends its
 * queries.
 */
#include "host/resolver.h"

#include <absl/strings/str_cat.h>
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace host {

using namespace std::chrono_literals;

// Owns the c-ares handle. `c` is null until openChannel succeeds, and again after a failed reload;
// `lookup` checks for that.
struct nameResolver::channel {
  ares_channel c = nullptr;
  ~channel() {
    if (c != nullptr) ares_destroy(c);
  }
};

// What c-ares hands back to onAnswer: the resolver and the name asked for.
struct nameResolver::query {
  nameResolver* self;
  std::string name;
};

namespace {

// The address of one answer in CURLOPT_RESOLVE's form; empty for another family.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return "";
    return buf;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return "";
    return absl::StrCat("[", buf, "]");
  }
  return "";
}

// c-ares is set up once for the process, before the first channel.
base::error initLibrary() {
  // The result is kept too: if the first set-up fails, each later `create` returns the same error.
  static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  if (rc != ARES_SUCCESS) return base::newError(absl::StrCat("c-ares: ", ares_strerror(rc)));
  return {};
}

}  // namespace

nameResolver::nameResolver(watchFn watch, options o)
    : watch_(std::move(watch)), opts_(std::move(o)), channel_(std::make_unique<channel>()) {}

nameResolver::~nameResolver() {
  // ares_destroy ends every query with ARES_EDESTRUCTION; nobody is told any more.
  destroying_ = true;
  // Done here rather than left to member destruction: ares_destroy runs callbacks that still use
  // `sockets_`, which is declared after `channel_` and so would already be gone.
  channel_.reset();
}

base::result<std::unique_ptr<nameResolver>> nameResolver::create(watchFn watch, options o) {
  if (base::error err = initLibrary()) return err;
  std::unique_ptr<nameResolver> r(new nameResolver(std::move(watch), std::move(o)));
  if (base::error err = r->openChannel()) return err;
  return r;
}

base::error nameResolver::openChannel() {
  // Stamped before c-ares reads the file, so a change made in between shows up as a difference at
  // the next check.
  configSeen_ = configStamp();
  configCheckedAt_ = now();
  auto fresh = std::make_unique<channel>();
  ares_options ao{};
  ao.sock_state_cb = &nameResolver::onSocketState;
  ao.sock_state_cb_data = this;
  int rc = ares_init_options(&fresh->c, &ao, ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) return base::newError(absl::StrCat("c-ares: ", ares_strerror(rc)));
  if (!opts_.servers.empty()) {
    rc = ares_set_servers_ports_csv(fresh->c, opts_.servers.c_str());
    if (rc != ARES_SUCCESS) return base::newError(absl::StrCat("c-ares: ", ares_strerror(rc)));
  }
  channel_ = std::move(fresh);
  return {};
}

// A failed stat gives a stamp that no existing file has, so the file appearing or vanishing also
// counts as a change.
std::string nameResolver::configStamp() {
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) != 0) return "";
  return absl::StrCat(st.st_dev, ":", st.st_ino, ":", st.st_size, ":", st.st_mtim.tv_sec, ".",
                      st.st_mtim.tv_nsec);
}

void nameResolver::reloadIfChanged() {
  // Like glibc and Go, a changed /etc/resolv.conf is taken up, looked at every 5 s at most and
  // only between look-ups.
  if (!opts_.servers.empty() || !flights_.empty() || now() - configCheckedAt_ < 5s) return;
  configCheckedAt_ = now();
  if (configStamp() == configSeen_) return;
  channel_.reset();  // no query is open, so no callback runs
  // An empty channel stands in when the reopening fails, so `channel_` is never null here and
  // look-ups end with an error.
  if (openChannel()) channel_ = std::make_unique<channel>();
}

bool nameResolver::needsLookup(std::string_view host) {
  if (host.empty() || host.front() == '[') return false;
  // An international name is looked up in its ASCII form, which libcurl makes itself.
  for (unsigned char c : host) {
    if (c >= 0x80) return false;
  }
  std::string lower = base::toLowerASCII(host);
  // "api.localhost" matches, "mylocalhost" does not.
  if (lower == "localhost" || lower.ends_with(".localhost")) return false;
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, lower.c_str(), &v4) != 1 &&
         ::inet_pton(AF_INET6, lower.c_str(), &v6) != 1;
}

std::chrono::steady_clock::time_point nameResolver::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::steady_clock::now();
}

const std::vector<std::string>* nameResolver::cached(std::string_view name) {
  auto it = answers_.find(base::toLowerASCII(name));
  if (it == answers_.end()) return nullptr;
  // With 60 s to keep, an answer stored at t = 0 is served until just before t = 60 s and erased
  // from then on.
  if (now() >= it->second.expires) {
    answers_.erase(it);
    return nullptr;
  }
  return &it->second.addresses;
}

void nameResolver::lookup(std::string_view name, doneFn done) {
  reloadIfChanged();
  std::string key = base::toLowerASCII(name);
  // Three calls for "Example.com" and "example.com" make one flight with three waiters, and
  // `lookupsStarted_` grows by one.
  auto [it, fresh] = flights_.try_emplace(key);
  it->second.push_back(std::move(done));
  if (!fresh) return;
  ++lookupsStarted_;
  if (channel_->c == nullptr) {
    answered(key, base::newError("c-ares: no channel"));
    return;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto* q = new query{this, key};
  ares_getaddrinfo(
      channel_->c, key.c_str(), nullptr, &hints,
      +[](void* arg, int status, int, ares_addrinfo* res) {
        // Takes the query back from c-ares, so it is freed on each way out, including the return
        // during destruction.
        std::unique_ptr<query> asked(static_cast<query*>(arg));
        std::vector<std::string> addresses;
        if (status == ARES_SUCCESS && res != nullptr) {
          for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
            std::string a = addressText(n->ai_addr);
            if (!a.empty() && std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
              addresses.push_back(std::move(a));
            }
          }
        }
        if (res != nullptr) ares_freeaddrinfo(res);
        if (asked->self->destroying_) return;
        // Waiters thus get at least one address or an error, and an empty list is never cached.
        if (status == ARES_SUCCESS && addresses.empty()) status = ARES_ENODATA;
        if (status != ARES_SUCCESS) {
          asked->self->answered(asked->name, base::newError(ares_strerror(status)));
        } else {
          asked->self->answered(asked->name, std::move(addresses));
        }
      },
      q);
}

void nameResolver::answered(const std::string& name, base::result<std::vector<std::string>> got) {
  if (got.ok()) keep(name, *got);
  // Handed out from process(), never from within lookup() (c-ares may answer from /etc/hosts at
  // once).
  ready_.emplace_back(name, std::move(got));
}

// Room is made only for a new name: expired answers go first, and if none had expired, the one
// that expires soonest.
void nameResolver::keep(const std::string& name, std::vector<std::string> addresses) {
  const auto t = now();
  if (answers_.size() >= opts_.maxNames && answers_.find(name) == answers_.end()) {
    std::erase_if(answers_, [t](const auto& e) { return t >= e.second.expires; });
    if (answers_.size() >= opts_.maxNames) {
      auto oldest = std::min_element(
          answers_.begin(), answers_.end(),
          [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      answers_.erase(oldest);
    }
  }
  answers_[name] = answer{std::move(addresses), t + opts_.keepAnswers};
}

void nameResolver::handOut() {
  while (!ready_.empty()) {
    // Callbacks may call `lookup`, which can append to `ready_`; the batch is moved aside and the
    // outer loop picks up what they add.
    auto batch = std::move(ready_);
    ready_.clear();
    for (auto& [name, got] : batch) {
      auto it = flights_.find(name);
      if (it == flights_.end()) continue;
      std::vector<doneFn> waiters = std::move(it->second);
      // Erased before the waiters run, so one that asks for the same name again starts a new
      // flight instead of growing the list being walked.
      flights_.erase(it);
      for (doneFn& w : waiters) w(got);
    }
  }
}

int nameResolver::timeoutMS() const {
  // A queued outcome may have no socket event to wake the loop, so the wait must be zero.
  if (!ready_.empty()) return 0;
  if (flights_.empty()) return -1;
  timeval tv{};
  if (ares_timeout(channel_->c, nullptr, &tv) == nullptr) return -1;
  // Rounded up so the loop does not wake early and spin: 1 s and 500 µs gives 1000 + 1499 / 1000 =
  // 1001 ms.
  const long ms = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<long>(ms, std::numeric_limits<int>::max()));
}

void nameResolver::process(int fd, bool readable, bool writable) {
  if (fd >= 0) {
    ares_process_fd(channel_->c, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
  } else if (!flights_.empty()) {
    // With no socket given, c-ares handles only the timeouts due.
    ares_process_fd(channel_->c, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Runs after ares_process_fd has returned, since a callback's `lookup` may replace the channel.
  handOut();
}

void nameResolver::onSocketState(void* self, int fd, int readable, int writable) {
  auto& r = *static_cast<nameResolver*>(self);
  if (readable == 0 && writable == 0) {
    r.sockets_.erase(fd);
  } else {
    r.sockets_.insert(fd);
  }
  if (!r.destroying_) r.watch_(fd, readable != 0, writable != 0);
}

}  // namespace host
