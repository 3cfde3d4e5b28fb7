#include "base/json_reader.h"

#include <charconv>
#include <cstring>

#include "base/json_string.h"
#include "base/text.h"

namespace base {

std::string jsonTypeError::text() const {
  if (!structName.empty() || !field.empty()) {
    return "json: cannot unmarshal " + value + " into Go struct field " + structName + "." + field +
           " of type " + goType;
  }
  return "json: cannot unmarshal " + value + " into Go value of type " + goType;
}

namespace {

constexpr int maxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's quoteChar: how the scanner names a byte in its messages.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  appendRune(s, c);  // Go converts the byte to the rune of the same value
  std::string q = goQuote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

struct jsonReaderImpl {
  static void skipWS(jsonReader& r) {
    while (r.p_ < r.end_ && isSpace(*r.p_)) ++r.p_;
  }

  static void syntax(jsonReader& r, unsigned char c, const char* context) {
    if (r.failed_) return;
    r.failed_ = true;
    r.syntax_ = makeError<jsonSyntaxError>("invalid character " + quoteChar(c) + " " + context,
                                           static_cast<std::int64_t>(r.p_ - r.begin_) + 1);
    r.p_ = r.end_;
  }

  // The input ended inside a value. eofContext is what Go's scanner says when it feeds a space
  // at the end of a document (nullptr when a space would be accepted there).
  static void eof(jsonReader& r, const char* eofContext = nullptr) {
    if (r.failed_) return;
    r.failed_ = true;
    r.eof_ = true;
    r.eofContext_ = eofContext;
    r.p_ = r.end_;
  }

  // Scans a string literal at p_ ('"'); decodes it into out when out is not null.
  static void string(jsonReader& r, std::string* out) {
    const jsonStringScan s = scanJSONString(r.p_, r.end_, out);
    r.p_ = s.at;
    switch (s.result) {
      case jsonStringScan::outcome::closed:
        return;
      case jsonStringScan::outcome::syntax:
        syntax(r, static_cast<unsigned char>(*s.at), s.where);
        return;
      case jsonStringScan::outcome::eof:
        eof(r, s.where);
        return;
    }
  }

  // Scans a number at p_ ('-' or a digit); returns its text.
  static std::string_view number(jsonReader& r) {
    const char* start = r.p_;
    const char* p = r.p_;
    const char* end = r.end_;
    auto fail = [&](const char* context) {
      r.p_ = p;
      if (p >= end) {
        eof(r, context);
      } else {
        syntax(r, static_cast<unsigned char>(*p), context);
      }
      return std::string_view();
    };
    if (*p == '-') {
      ++p;
      if (p >= end || !isDigit(*p)) return fail("in numeric literal");
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && isDigit(*p)) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || !isDigit(*p)) return fail("after decimal point in numeric literal");
      while (p < end && isDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || !isDigit(*p)) return fail("in exponent of numeric literal");
      while (p < end && isDigit(*p)) ++p;
    }
    r.p_ = p;
    return std::string_view(start, p - start);
  }

  // Scans true, false or null at p_.
  static void literal(jsonReader& r) {
    const std::string_view word = *r.p_ == 't' ? "true" : *r.p_ == 'f' ? "false" : "null";
    if (static_cast<std::size_t>(r.end_ - r.p_) >= word.size() &&
        std::memcmp(r.p_, word.data(), word.size()) == 0) {
      r.p_ += word.size();
      return;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char* p = r.p_ + i;
      if (p < r.end_ && *p == word[i]) continue;
      std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
      r.p_ = p;
      if (p >= r.end_) {
        eof(r, nullptr);
        r.eofContextOwned_ = std::move(context);
        r.eofContext_ = r.eofContextOwned_.c_str();
      } else {
        syntax(r, static_cast<unsigned char>(*p), context.c_str());
      }
      return;
    }
  }

  static bool enter(jsonReader& r, unsigned char c, int extra) {
    if (r.depth_ + extra + 1 > maxDepth) {
      syntax(r, c, "exceeded max depth");
      return false;
    }
    return true;
  }

  // Skips the object key at p_ (which is not the end) and its ':'; false once an error is recorded.
  static bool skipKey(jsonReader& r) {
    if (*r.p_ != '"') {
      syntax(r, static_cast<unsigned char>(*r.p_), "looking for beginning of object key string");
      return false;
    }
    string(r, nullptr);
    if (r.failed_) return false;
    skipWS(r);
    if (r.p_ >= r.end_) {
      eof(r);
      return false;
    }
    if (*r.p_ != ':') {
      syntax(r, static_cast<unsigned char>(*r.p_), "after object key");
      return false;
    }
    ++r.p_;
    return true;
  }

  // Skips one value, checking its syntax, without recursion.
  static void skip(jsonReader& r) {
    std::string stack;  // '{' or '[' per open container
    for (;;) {
      // A value starts here.
      skipWS(r);
      if (r.p_ >= r.end_) return eof(r);
      const auto c = static_cast<unsigned char>(*r.p_);
      switch (c) {
        case '{':
        case '[':
          if (!enter(r, c, static_cast<int>(stack.size()))) return;
          ++r.p_;
          skipWS(r);
          if (r.p_ >= r.end_) return eof(r);
          if (*r.p_ == (c == '{' ? '}' : ']')) {  // empty
            ++r.p_;
            break;
          }
          if (c == '{' && !skipKey(r)) return;
          stack += static_cast<char>(c);
          continue;
        case '"':
          string(r, nullptr);
          break;
        case 't':
        case 'f':
        case 'n':
          literal(r);
          break;
        default:
          if (c == '-' || isDigit(static_cast<char>(c))) {
            number(r);
            break;
          }
          return syntax(r, c, "looking for beginning of value");
      }
      if (r.failed_) return;
      // After a value: close containers or move to the next member.
      for (;;) {
        if (stack.empty()) return;
        skipWS(r);
        if (r.p_ >= r.end_) return eof(r);
        const char d = *r.p_;
        if (stack.back() == '{') {
          if (d == '}') {
            ++r.p_;
            stack.pop_back();
            continue;
          }
          if (d != ',') {
            return syntax(r, static_cast<unsigned char>(d), "after object key:value pair");
          }
          ++r.p_;
          skipWS(r);
          if (r.p_ >= r.end_) return eof(r);
          if (!skipKey(r)) return;
          break;
        }
        if (d == ']') {
          ++r.p_;
          stack.pop_back();
          continue;
        }
        if (d != ',') return syntax(r, static_cast<unsigned char>(d), "after array element");
        ++r.p_;
        break;
      }
    }
  }

  // The JSON kind of the value at p_ for type-error texts, or nullptr for a byte that cannot
  // start a value (a syntax error is then recorded).
  static const char* kindName(jsonReader& r) {
    switch (*r.p_) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      default:
        if (*r.p_ == '-' || isDigit(*r.p_)) return "number";
        syntax(r, static_cast<unsigned char>(*r.p_), "looking for beginning of value");
        return nullptr;
    }
  }

  // Positions at the next value; false on end of input.
  static bool atValue(jsonReader& r) {
    if (r.failed_) return false;
    skipWS(r);
    if (r.p_ >= r.end_) {
      eof(r);
      return false;
    }
    return true;
  }

  // Positions at a value that `starts` accepts the first byte of (one of a Go scalar type): true
  // there. False after a null (read, the target left as it was), a value of another kind (skipped,
  // a type error recorded) or the end of input.
  template <class Starts>
  static bool atScalar(jsonReader& r, std::string_view goType, Starts starts) {
    if (!atValue(r)) return false;
    if (*r.p_ == 'n') {
      literal(r);
      return false;
    }
    if (!starts(*r.p_)) {
      mismatch(r, goType);
      return false;
    }
    return true;
  }

  // Records a type error for the value at p_ and skips it.
  static void mismatch(jsonReader& r, std::string_view goType) {
    const char* kind = kindName(r);
    if (kind == nullptr) return;
    skip(r);
    if (!r.failed_) r.typeError(kind, goType);
  }

  // Starts the array or object (`bracket`, '[' or '{') that the next value should be.
  static jsonReader::open begin(jsonReader& r, char bracket, std::string_view goType) {
    if (!atValue(r)) return jsonReader::open::mismatch;
    if (*r.p_ == bracket) {
      if (!enter(r, static_cast<unsigned char>(bracket), 0)) return jsonReader::open::mismatch;
      ++r.depth_;
      ++r.p_;
      r.first_ = true;
      return jsonReader::open::value;
    }
    if (*r.p_ == 'n') {
      literal(r);
      return r.failed_ ? jsonReader::open::mismatch : jsonReader::open::null;
    }
    mismatch(r, goType);
    return jsonReader::open::mismatch;
  }

  // Inside an array or object: true when a member follows (its separator read), false at
  // `close` (read) or on an error. `afterMember` names a wrong separator in the syntax error.
  static bool next(jsonReader& r, char close, const char* afterMember) {
    if (r.overDeadline() || !atValue(r)) return false;
    if (*r.p_ == close) {
      ++r.p_;
      --r.depth_;
      r.first_ = false;
      return false;
    }
    if (r.first_) {
      r.first_ = false;
      return true;
    }
    if (*r.p_ != ',') {
      syntax(r, static_cast<unsigned char>(*r.p_), afterMember);
      return false;
    }
    ++r.p_;
    return true;
  }
};

namespace {
thread_local std::chrono::steady_clock::time_point decodeDeadline =
    std::chrono::steady_clock::time_point::max();
constexpr int stepsBetweenClockChecks = 4096;
}  // namespace

decodeDeadlineScope::decodeDeadlineScope(std::chrono::steady_clock::time_point deadline)
    : previous_(decodeDeadline) {
  decodeDeadline = deadline;
}

decodeDeadlineScope::~decodeDeadlineScope() { decodeDeadline = previous_; }

decodeStepClock::decodeStepClock()
    : deadline_(decodeDeadline), stepsToCheck_(stepsBetweenClockChecks) {}

bool decodeStepClock::lookAtClock() {
  stepsToCheck_ = stepsBetweenClockChecks;
  return deadline_ != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= deadline_;
}

jsonReader::jsonReader(std::string_view input, bool stream)
    : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()), stream_(stream) {}

bool jsonReader::overDeadline() {
  if (!clock_.step()) return false;
  failed_ = true;
  eof_ = false;
  syntax_ = makeError<decodeDeadlineError>();
  return true;
}

void jsonReader::typeError(std::string value, std::string_view goType) {
  if (typeErr_) return;
  auto node = std::make_shared<jsonTypeError>();
  node->value = std::move(value);
  node->goType = std::string(goType);
  if (!fields_.empty()) {
    node->structName = std::string(fields_.back().structName);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) node->field += '.';
      node->field += fields_[i].name;
    }
  }
  typeErr_ = error(std::move(node));
}

void jsonReader::readString(std::string& out, std::string_view goType) {
  using I = jsonReaderImpl;
  if (!I::atScalar(*this, goType, [](char c) { return c == '"'; })) return;
  out.clear();
  I::string(*this, &out);
}

void jsonReader::readBool(bool& out, std::string_view goType) {
  using I = jsonReaderImpl;
  if (!I::atScalar(*this, goType, [](char c) { return c == 't' || c == 'f'; })) return;
  const bool v = *p_ == 't';
  I::literal(*this);
  if (!failed_) out = v;
}

void jsonReader::readInt64(std::int64_t& out, std::string_view goType) {
  using I = jsonReaderImpl;
  if (!I::atScalar(*this, goType, [](char c) { return c == '-' || isDigit(c); })) return;
  std::string_view text = I::number(*this);
  if (failed_) return;
  std::int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    typeError("number " + std::string(text), goType);
    return;
  }
  out = v;
}

std::string_view jsonReader::readRaw() {
  using I = jsonReaderImpl;
  if (!I::atValue(*this)) return {};
  const char* start = p_;
  I::skip(*this);
  if (failed_) return {};
  return std::string_view(start, p_ - start);
}

jsonReader::open jsonReader::beginArray(std::string_view goType) {
  return jsonReaderImpl::begin(*this, '[', goType);
}

bool jsonReader::nextElement() { return jsonReaderImpl::next(*this, ']', "after array element"); }

jsonReader::open jsonReader::beginObject(std::string_view goType) {
  return jsonReaderImpl::begin(*this, '{', goType);
}

bool jsonReader::nextKey(std::string_view& key) {
  using I = jsonReaderImpl;
  if (!I::next(*this, '}', "after object key:value pair") || !I::atValue(*this)) return false;
  if (*p_ != '"') {
    I::syntax(*this, static_cast<unsigned char>(*p_), "looking for beginning of object key string");
    return false;
  }
  // Keys without escapes or non-ASCII bytes are used in place.
  const char* start = p_ + 1;
  const char* q = skipPlainStringBytes(start, end_);
  if (q < end_ && *q == '"') {
    key = std::string_view(start, q - start);
    p_ = q + 1;
  } else {
    scratch_.clear();
    I::string(*this, &scratch_);
    if (failed_) return false;
    key = scratch_;
  }
  if (!I::atValue(*this)) return false;
  if (*p_ != ':') {
    I::syntax(*this, static_cast<unsigned char>(*p_), "after object key");
    return false;
  }
  ++p_;
  return true;
}

void jsonReader::skipValue() {
  if (!jsonReaderImpl::atValue(*this)) return;
  jsonReaderImpl::skip(*this);
}

void jsonReader::pushField(std::string_view name, std::string_view structName) {
  fields_.push_back({name, structName});
}

void jsonReader::popField() { fields_.pop_back(); }

error jsonReader::finish(std::size_t fullSize, std::size_t limit) {
  const std::size_t have = static_cast<std::size_t>(end_ - begin_);
  if (failed_ && !eof_) return syntax_;
  if (failed_) {
    if (fullSize > have) return makeError<bodyTooLargeError>(limit);
    for (const char* p = begin_; p < end_; ++p) {
      if (!isSpace(*p)) return newError("unexpected EOF");
    }
    return newError("EOF");
  }
  // A number or literal at the top level ends only at the next byte: when it runs to the limit
  // of a longer body, the reader would have had to read past the limit.
  if (p_ == end_ && fullSize > have && topScalar_) return makeError<bodyTooLargeError>(limit);
  return typeErr_;
}

error jsonReader::finishDocument() {
  if (failed_ && !eof_) return syntax_;
  if (failed_) {
    if (eofContext_ != nullptr) {
      return makeError<jsonSyntaxError>(std::string("invalid character ' ' ") + eofContext_,
                                        static_cast<std::int64_t>(end_ - begin_) + 1);
    }
    return makeError<jsonSyntaxError>("unexpected end of JSON input",
                                      static_cast<std::int64_t>(end_ - begin_));
  }
  jsonReaderImpl::skipWS(*this);
  if (p_ < end_) {
    return makeError<jsonSyntaxError>("invalid character " +
                                          quoteChar(static_cast<unsigned char>(*p_)) +
                                          " after top-level value",
                                      static_cast<std::int64_t>(p_ - begin_) + 1);
  }
  return typeErr_;
}

bool jsonKeyFoldEqual(std::string_view name, std::string_view key) {
  std::size_t j = 0;
  for (char fc : name) {
    if (j >= key.size()) return false;
    const char kc = key[j];
    const char lower = (fc >= 'A' && fc <= 'Z') ? static_cast<char>(fc + 32) : fc;
    const bool letter = lower >= 'a' && lower <= 'z';
    if (static_cast<unsigned char>(kc) < 0x80) {
      const char kl = (kc >= 'A' && kc <= 'Z') ? static_cast<char>(kc + 32) : kc;
      if (letter ? kl != lower : kc != fc) return false;
      ++j;
      continue;
    }
    // Two non-ASCII runes fold to ASCII letters: KELVIN SIGN to k, LATIN SMALL LONG S to s.
    decodedRune d = decodeRune(key.substr(j));
    if (!((lower == 'k' && d.rune == 0x212A) || (lower == 's' && d.rune == 0x17F))) return false;
    j += d.width;
  }
  return j == key.size();
}

namespace jsondetail {

void decodeStringArray(jsonReader& r, std::vector<std::string>& out, std::string_view goType,
                       std::string_view elemGoType) {
  decodeArray(r, out, goType,
              [elemGoType](jsonReader& rr, std::string& elem) { rr.readString(elem, elemGoType); });
}

}  // namespace jsondetail

error runJSONDecode(std::string_view input, bool stream, std::size_t limit,
                    absl::FunctionRef<void(jsonReader&)> read) {
  std::string_view seen = input;
  if (stream && seen.size() > limit) seen = seen.substr(0, limit);
  jsonReader r(seen, stream);
  {
    const char* p = seen.data();
    const char* end = p + seen.size();
    while (p < end && isSpace(*p)) ++p;
    r.topScalar_ = p < end && *p != '{' && *p != '[';
  }
  read(r);
  return stream ? r.finish(input.size(), limit) : r.finishDocument();
}

bool unquoteJSONString(std::string_view literal, std::string& out) {
  if (literal.empty() || literal.front() != '"') return false;
  jsonReader r(literal, false);
  out.clear();
  jsonReaderImpl::string(r, &out);
  return !r.failed_ && r.p_ == r.end_;
}

error unmarshalJSONStrings(std::string_view doc, std::vector<std::string>& out,
                           std::string_view goType, std::string_view elemGoType) {
  return runJSONDecode(doc, false, 0, [&](jsonReader& r) {
    jsondetail::decodeStringArray(r, out, goType, elemGoType);
  });
}

}  // namespace base
