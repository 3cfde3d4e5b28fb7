// JSON reading with the behaviour of Go's encoding/json (json.Unmarshal and json.Decoder).
//
// A record is described once, declaratively, by a `jsonRecordSpec` listing its keys and
// the members they fill; the decoders bind JSON straight into the caller's values in one pass.
// Go's lenient rules apply: a key matches a field name exactly, else ignoring case (Go's folding);
// the last occurrence of a key wins; unknown keys are ignored; null leaves strings, numbers and
// booleans unchanged and clears arrays and optional records; a value of the wrong JSON type is a
// type error that does not stop decoding (the first one is returned at the end); a syntax error
// wins over type errors. Error texts are Go's.
//
//   const base::jsonRecordSpec<typesRequest> typesSpec("plugin.typesRequest", {
//       base::jsonStrings<&typesRequest::List>("list", "[]plugin.SearchType", "plugin.SearchType"),
//       base::jsonString<&typesRequest::Logical>("logical"),
//   });
//   const base::jsonRecordSpec<searchRequest> searchSpec("plugin.searchRequest", {
//       base::jsonString<&searchRequest::Text>("text"),
//       base::jsonRecord<&searchRequest::Types>("types", typesSpec),
//       base::jsonBool<&searchRequest::Favorite>("favorite"),
//   });
//   searchRequest req;
//   base::error err = base::decodeJSONBody(r.body, 1 << 20, req, searchSpec);
//   if (err.as<base::bodyTooLargeError>()) { ... 413 ... }
//
// Specs are immutable after construction and may be shared by any number of threads; each
// decode call uses its own state.
#pragma once

#include <absl/functional/function_ref.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/internal/json_reader_detail.h"

namespace base {

// ---------------------------------------------------------------------------------------------
// Errors

// A malformed document; text as Go's scanner writes it, e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input".
class jsonSyntaxError final : public errorNode {
 public:
  jsonSyntaxError(std::string msg, std::int64_t off) : message(std::move(msg)), offset(off) {}
  std::string text() const override { return message; }
  std::string message;
  std::int64_t offset;  // bytes read before the error
};

// A value of the wrong JSON type (Go's UnmarshalTypeError), e.g. "json: cannot unmarshal string
// into Go struct field searchRequest.favorite of type bool".
class jsonTypeError final : public errorNode {
 public:
  std::string text() const override;
  std::string value;       // "string", "number", "number 1.5", "bool", "array", "object"
  std::string goType;      // e.g. "bool", "[]plugin.SearchType"
  std::string structName;  // innermost record, e.g. "searchRequest"; empty at the top level
  std::string field;       // key path from the top, e.g. "types.list"
};

// A body longer than the reader's limit before its value was complete (Go's http.MaxBytesError):
// "http: request body too large".
class bodyTooLargeError final : public errorNode {
 public:
  explicit bodyTooLargeError(std::size_t l) : limit(l) {}
  std::string text() const override { return "http: request body too large"; }
  std::size_t limit;
};

// Decoding against a clock. While a scope is alive, the decoders on its thread give up once
// `deadline` has passed (looked at every few thousand array elements and object members) with a
// decodeDeadlineError, so a large upstream answer cannot stretch a call past its time limit.
// Scopes nest; the innermost one counts.
class decodeDeadlineScope {
 public:
  explicit decodeDeadlineScope(std::chrono::steady_clock::time_point deadline);
  ~decodeDeadlineScope();
  decodeDeadlineScope(const decodeDeadlineScope&) = delete;
  decodeDeadlineScope& operator=(const decodeDeadlineScope&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

// The clock side of a decodeDeadlineScope for one decode: counts steps (the decoders here count
// each array element and object member, and each closing bracket) and looks at the calling
// thread's innermost deadline every 4,096 steps. A decoder outside this unit that must give up at
// the same points as the ones here counts the same steps with its own clock.
class decodeStepClock {
 public:
  decodeStepClock();

  // True once the deadline has passed; looked at on every 4,096th call only.
  bool step() {
    if (--stepsToCheck_ > 0) return false;
    return lookAtClock();
  }

 private:
  bool lookAtClock();

  std::chrono::steady_clock::time_point deadline_;
  int stepsToCheck_;
};

// A decode stopped by its scope's deadline. Its cause is a deadlineExceededErrorNode.
class decodeDeadlineError final : public errorNode {
 public:
  decodeDeadlineError() : cause_(deadlineExceededError()) {}
  std::string text() const override {
    return "context deadline exceeded (Client.Timeout exceeded while decoding body)";
  }
  const errorNode* unwrap() const override { return cause_.node().get(); }

 private:
  error cause_;
};

// ---------------------------------------------------------------------------------------------
// Reading: the cursor that bindings drive. Internal to the decoders below; record specs call it
// through the field helpers and rarely need it directly.

class jsonReader {
 public:
  // What a value read starts with.
  enum class open { value, null, mismatch };

  jsonReader(std::string_view input, bool stream);
  jsonReader(const jsonReader&) = delete;
  jsonReader& operator=(const jsonReader&) = delete;

  // True once a syntax error was found; all reads are then no-ops.
  bool failed() const { return failed_; }

  // Scalars. A wrong JSON type records a type error (with goType) and skips the value.
  // null leaves the target unchanged.
  void readString(std::string& out, std::string_view goType);
  void readBool(bool& out, std::string_view goType);
  void readInt64(std::int64_t& out, std::string_view goType);
  // The raw text of the next value, whatever it is (null included), as written.
  std::string_view readRaw();

  // Starts an array: `value` when positioned inside it, `null` (consumed) or `mismatch`
  // (type error recorded, value skipped).
  open beginArray(std::string_view goType);
  // Inside an array: true when an element follows (the cursor is then on it); false at "]".
  bool nextElement();

  // Starts an object like beginArray.
  open beginObject(std::string_view goType);
  // Inside an object: true with the decoded key when a member follows (the cursor is then on its
  // value); false at "}". The key stays valid until the next call.
  bool nextKey(std::string_view& key);

  void skipValue();

  // Field context for type-error texts (Go's Struct and field path).
  void pushField(std::string_view name, std::string_view structName);
  void popField();

  // Driver entry points used by the decoders below.
  error finish(std::size_t fullSize, std::size_t limit);
  error finishDocument();

 private:
  friend struct jsonReaderImpl;
  friend bool unquoteJSONString(std::string_view literal, std::string& out);
  friend error runJSONDecode(std::string_view input, bool stream, std::size_t limit,
                             absl::FunctionRef<void(jsonReader&)> read);
  void typeError(std::string value, std::string_view goType);
  // Counts a step and, every so often, fails the read once the thread's deadline has passed.
  bool overDeadline();

  const char* begin_;
  const char* p_;
  const char* end_;
  bool stream_;
  bool failed_ = false;
  bool eof_ = false;        // input ended inside a value
  bool first_ = false;      // a container was just opened: no separator before its first member
  bool topScalar_ = false;  // the top-level value is not an object or array
  const char* eofContext_ = nullptr;  // what Go's scanner reports when fed a space at the end
  std::string eofContextOwned_;
  error syntax_;
  error typeErr_;
  std::string scratch_;
  struct ctx {
    std::string_view name;
    std::string_view structName;
  };
  std::vector<ctx> fields_;
  int depth_ = 0;
  decodeStepClock clock_;
};

// ---------------------------------------------------------------------------------------------
// Binding

template <class T>
class jsonRecordSpec;

// One key of a record T and how its value is stored.
template <class T>
struct jsonField {
  std::string_view name;
  void (*decode)(jsonReader& r, T& obj, const jsonField& f);
  std::string_view goType;       // Go type for type-error texts ("bool", "[]plugin.SearchType")
  std::string_view elemGoType;   // element type of array fields ("plugin.SearchType")
  const void* nested = nullptr;  // the jsonRecordSpec of record fields
};

// Go's key matching: exact bytes, else case-insensitive with Go's folding (including the Kelvin
// sign and long s).
bool jsonKeyFoldEqual(std::string_view fieldName, std::string_view key);

// A record's JSON description: its Go type name (for error texts, e.g. "plugin.searchRequest";
// the part after the last '.' names the struct in field errors) and its fields.
template <class T>
class jsonRecordSpec {
 public:
  jsonRecordSpec(std::string_view goType, std::initializer_list<jsonField<T>> fields)
      : goType_(goType), fields_(fields) {
    auto dot = goType.rfind('.');
    structName_ = dot == std::string_view::npos ? goType : goType.substr(dot + 1);
  }

  std::string_view goType() const { return goType_; }
  std::string_view structName() const { return structName_; }

  // The field a key selects, or nullptr.
  const jsonField<T>* find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.name.size() == key.size() && f.name == key) return &f;
    }
    for (const auto& f : fields_) {
      if (jsonKeyFoldEqual(f.name, key)) return &f;
    }
    return nullptr;
  }

  // Reads the members of an object already opened with beginObject.
  void decodeMembers(jsonReader& r, T& obj) const {
    std::string_view key;
    std::size_t next = 0;  // keys usually come in the same order: try the following field first
    while (r.nextKey(key)) {
      const jsonField<T>* f = nullptr;
      if (next < fields_.size() && fields_[next].name == key) {
        f = &fields_[next];
      } else {
        f = find(key);
      }
      if (f != nullptr) next = static_cast<std::size_t>(f - fields_.data()) + 1;
      if (f == nullptr) {
        r.skipValue();
        continue;
      }
      r.pushField(f->name, structName_);
      f->decode(r, obj, *f);
      r.popField();
    }
  }

  // Reads one value into obj: an object fills it, null leaves it, anything else is a type error.
  void decode(jsonReader& r, T& obj, std::string_view goType) const {
    if (r.beginObject(goType) == jsonReader::open::value) decodeMembers(r, obj);
  }
  void decode(jsonReader& r, T& obj) const { decode(r, obj, goType_); }

 private:
  std::string_view goType_;
  std::string_view structName_;
  std::vector<jsonField<T>> fields_;
};

// A std::string member.
template <auto M>
jsonField<jsondetail::ownerOf<M>> jsonString(std::string_view name,
                                             std::string_view goType = "string") {
  return jsondetail::scalarField<M, &jsonReader::readString>(name, goType);
}

// A bool member.
template <auto M>
jsonField<jsondetail::ownerOf<M>> jsonBool(std::string_view name,
                                           std::string_view goType = "bool") {
  return jsondetail::scalarField<M, &jsonReader::readBool>(name, goType);
}

// An int64 member; a fraction, an exponent that is not integral or a value out of range is a
// type error ("number 1.5").
template <auto M>
jsonField<jsondetail::ownerOf<M>> jsonInt64(std::string_view name,
                                            std::string_view goType = "int64") {
  return jsondetail::scalarField<M, &jsonReader::readInt64>(name, goType);
}

// A std::vector<std::string> member from an array of strings; null clears it.
template <auto M>
jsonField<jsondetail::ownerOf<M>> jsonStrings(std::string_view name,
                                              std::string_view goType = "[]string",
                                              std::string_view elemGoType = "string") {
  using T = jsondetail::ownerOf<M>;
  return {name,
          [](jsonReader& r, T& obj, const jsonField<T>& f) {
            jsondetail::decodeStringArray(r, obj.*M, f.goType, f.elemGoType);
          },
          goType, elemGoType, nullptr};
}

// A raw JSON value kept for later decoding (Go's json.RawMessage): the member (std::string)
// receives the value's text as written, "null" included; an absent key leaves it unchanged.
template <auto M>
jsonField<jsondetail::ownerOf<M>> jsonRaw(std::string_view name) {
  using T = jsondetail::ownerOf<M>;
  return {name,
          [](jsonReader& r, T& obj, const jsonField<T>&) { obj.*M = r.readRaw(); },
          "json.RawMessage",
          {},
          nullptr};
}

// A member read by `Fn(member&, rawText)` from the raw text of any JSON value (strings with their
// quotes, numbers as written, null as "null"), like a Go type with its own UnmarshalJSON that
// never fails.
template <auto M, auto Fn>
jsonField<jsondetail::ownerOf<M>> jsonCustom(std::string_view name) {
  using T = jsondetail::ownerOf<M>;
  return {name,
          [](jsonReader& r, T& obj, const jsonField<T>&) { Fn(obj.*M, r.readRaw()); },
          "",
          {},
          nullptr};
}

// A nested record member, U or std::optional<U> (Go's pointer: absent or null means not present;
// a second occurrence decodes into the record already present).
template <auto M, class U>
jsonField<jsondetail::ownerOf<M>> jsonRecord(std::string_view name, const jsonRecordSpec<U>& spec) {
  using T = jsondetail::ownerOf<M>;
  using V = jsondetail::valueOf<M>;
  static_assert(std::is_same_v<typename jsondetail::optionalInner<V>::type, U>,
                "member must be U or std::optional<U>");
  jsonField<T> f{name,
                 [](jsonReader& r, T& obj, const jsonField<T>& fld) {
                   const auto& sp = *static_cast<const jsonRecordSpec<U>*>(fld.nested);
                   auto& m = obj.*M;
                   switch (r.beginObject(sp.goType())) {
                     case jsonReader::open::null:
                       if constexpr (!std::is_same_v<V, U>) m.reset();
                       return;
                     case jsonReader::open::mismatch:
                       return;
                     case jsonReader::open::value:
                       break;
                   }
                   if constexpr (std::is_same_v<V, U>) {
                     sp.decodeMembers(r, m);
                   } else {
                     if (!m.has_value()) m.emplace();
                     sp.decodeMembers(r, *m);
                   }
                 },
                 spec.goType(),
                 {},
                 &spec};
  return f;
}

// A std::vector<U> member from an array of records; null clears it. goType names the slice type
// for error texts ("[]plugin.protocolLabel").
template <auto M, class U>
jsonField<jsondetail::ownerOf<M>> jsonRecords(std::string_view name, const jsonRecordSpec<U>& spec,
                                              std::string_view goType) {
  using T = jsondetail::ownerOf<M>;
  jsonField<T> f{name,
                 [](jsonReader& r, T& obj, const jsonField<T>& fld) {
                   jsondetail::decodeRecordArray(
                       r, obj.*M, *static_cast<const jsonRecordSpec<U>*>(fld.nested), fld.goType);
                 },
                 goType,
                 {},
                 &spec};
  return f;
}

// ---------------------------------------------------------------------------------------------
// Decoders

// Decodes one JSON string literal, quotes included and nothing around it, into `out` as the
// readers here do (Go's rules: escapes resolved, an unpaired surrogate escape and invalid UTF-8
// become U+FFFD). False when `literal` is not exactly one well-formed string literal; `out` is
// then unspecified.
bool unquoteJSONString(std::string_view literal, std::string& out);

// Runs `read(reader)` over `input` in one of the two modes and returns the error to report.
// stream (json.NewDecoder(body).Decode with http.MaxBytesReader(limit)): one value is read, the
// rest ignored; an empty body is "EOF", an incomplete value "unexpected EOF"; a value not complete
// within the first `limit` bytes of a longer body is a bodyTooLargeError.
// document (json.Unmarshal): trailing non-space content is a syntax error.
error runJSONDecode(std::string_view input, bool stream, std::size_t limit,
                    absl::FunctionRef<void(jsonReader&)> read);

// Reads one JSON value of a request body into a record (json.NewDecoder(body).Decode with a
// byte limit).
template <class T>
error decodeJSONBody(std::string_view body, std::size_t limit, T& out,
                     const jsonRecordSpec<T>& spec) {
  return runJSONDecode(body, true, limit, [&](jsonReader& r) { spec.decode(r, out); });
}

// json.Unmarshal of a whole document into a record.
template <class T>
error unmarshalJSON(std::string_view doc, T& out, const jsonRecordSpec<T>& spec) {
  return runJSONDecode(doc, false, 0, [&](jsonReader& r) { spec.decode(r, out); });
}

// json.Unmarshal of a whole document into a list of records; null gives an empty list. goType
// names the slice type for error texts ("[]plugin.JsonDashboard").
template <class T>
error unmarshalJSONArray(std::string_view doc, std::vector<T>& out, const jsonRecordSpec<T>& spec,
                         std::string_view goType) {
  return runJSONDecode(doc, false, 0,
                       [&](jsonReader& r) { jsondetail::decodeRecordArray(r, out, spec, goType); });
}

// json.Unmarshal of a whole document into a list of strings; null gives an empty list.
error unmarshalJSONStrings(std::string_view doc, std::vector<std::string>& out,
                           std::string_view goType = "[]string",
                           std::string_view elemGoType = "string");

}  // namespace base
