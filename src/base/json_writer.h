// JSON writing with the output of Go's encoding/json, byte for byte.
//
// `appendJSONString` escapes like Go (<, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd, DEL raw); `jsonWriter` appends values to a string and places the commas
// itself, without spaces. Callers write records field by field; leaving out empty fields
// (omitempty) is their decision.
//
//   std::string out;
//   base::jsonWriter w(out);
//   w.beginObject();
//   w.key("uid"); w.string(d.UID);
//   w.key("tags"); w.beginArray(); for (auto& t : d.Tags) w.string(t); w.endArray();
//   w.endObject();
//   out += '\n';
//
// The free functions are pure and thread-safe; a jsonWriter is not (one writer per output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Appends `s` as a JSON string literal, quotes included, escaped like Go's encoding/json.
void appendJSONString(std::string& out, std::string_view s);

// Appends `v` formatted like Go's encoding/json for float64 ('f' form, or 'e' form for
// |v| < 1e-6 or |v| >= 1e21, shortest round-trip digits, "e-07" written "e-7").
// NaN and infinities, which Go refuses to encode, are written as null.
void appendJSONFloat(std::string& out, double v);

// Appends JSON values to a string. Not thread-safe; one writer per output.
class jsonWriter {
 public:
  explicit jsonWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // An object key; the next call writes its value.
  void key(std::string_view k) {
    separate();
    appendJSONString(out_, k);
    out_ += ':';
    comma_ = false;
  }

  // An object key known to need no escaping (a field name of our own: letters, digits, '_'),
  // written as is.
  void plainKey(std::string_view k) {
    separate();
    out_ += '"';
    out_ += k;
    out_ += "\":";
    comma_ = false;
  }

  void string(std::string_view v) {
    separate();
    appendJSONString(out_, v);
    comma_ = true;
  }
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void float64(double v) {
    separate();
    appendJSONFloat(out_, v);
    comma_ = true;
  }
  void boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    comma_ = true;
  }
  void null() {
    separate();
    out_ += "null";
    comma_ = true;
  }
  // Already-encoded JSON, written as is.
  void raw(std::string_view json) {
    separate();
    out_ += json;
    comma_ = true;
  }

  std::string& out() { return out_; }
  // For one already-encoded value appended to out() by the caller: what goes before it ("," or
  // nothing). The value then counts as written.
  std::string_view rawValueSeparator() {
    std::string_view sep = comma_ ? "," : "";
    comma_ = true;
    return sep;
  }

 private:
  void separate() {
    if (comma_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;  // a value was written at this level: the next one needs a comma
};

}  // namespace base
