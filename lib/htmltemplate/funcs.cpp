/*
 * Runs the built-in template functions on arguments that are already evaluated, and supplies the
 * truth test and the kind names used in error texts. call_builtin picks a case by Func and reports
 * failure as a non-empty text; `out` is assigned only on success. Comparisons go through equal and
 * order, which share compare_ints so that signed and unsigned integers can be mixed. Formatting
 * goes through printf_, which builds one body per verb and hands it to pad. Fixed arguments are
 * read without looking at args.size(), so the caller must have made sure that they are there.
 */
#include "htmltemplate/funcs.h"

#include <charconv>

#include "htmltemplate/escapers.h"

namespace htmltemplate::internal {

namespace {

using K = Value::Kind;

constexpr int kMaxWidth = 10000;  // widths and precisions beyond this are errors

bool is_int(const Value& v) {
  return v.kind() == K::Int || v.kind() == K::Uint;
}

// An integer argument used as an index or bound: in range of 0..max or an error.
bool to_index(const Value& v, std::int64_t& out) {
  if (v.kind() == K::Int) {
    out = v.as_int();
    return out >= 0;
  }
  // Larger unsigned values would turn negative in the cast, so they are refused here. The upper
  // limit of the text or list is left to the caller, which knows its size.
  if (v.kind() == K::Uint && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.as_uint());
    return true;
  }
  return false;
}

// Compares two integers of either signedness: -1, 0 or 1.
int compare_ints(const Value& a, const Value& b) {
  if (a.kind() == K::Int && b.kind() == K::Int)
    return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int();
  if (a.kind() == K::Uint && b.kind() == K::Uint)
    return a.as_uint() < b.as_uint() ? -1 : a.as_uint() > b.as_uint();
  if (a.kind() == K::Int) {
    // The sign has to be settled before the cast: -1 as an unsigned value would be 2^64 - 1 and
    // compare as huge.
    if (a.as_int() < 0) return -1;
    std::uint64_t x = static_cast<std::uint64_t>(a.as_int());
    return x < b.as_uint() ? -1 : x > b.as_uint();
  }
  // The mirrored case, a unsigned and b signed: a negative b makes a the greater one.
  if (b.as_int() < 0) return 1;
  std::uint64_t y = static_cast<std::uint64_t>(b.as_int());
  return a.as_uint() < y ? -1 : a.as_uint() > y;
}

// Sets `eq` and returns "", or returns an error text and leaves `eq` alone. The order of the tests
// matters: lists and records are refused before null is looked at, so comparing a list with null
// is an error, while comparing a text with null is simply false.
std::string equal(const Value& a, const Value& b, bool& eq) {
  if (is_int(a) && is_int(b)) {
    eq = compare_ints(a, b) == 0;
    return "";
  }
  if (a.kind() == K::List || a.kind() == K::Record || b.kind() == K::List || b.kind() == K::Record)
    return std::string("can't compare ") + kind_name(a) + " with " + kind_name(b);
  if (a.kind() == K::Null || b.kind() == K::Null) {
    eq = a.kind() == b.kind();
    return "";
  }
  if (a.kind() != b.kind())
    return std::string("incompatible types for comparison: ") + kind_name(a) + " and " +
           kind_name(b);
  // Both sides have the same kind by now, and only boolean and text are left.
  eq = a.kind() == K::Bool ? a.as_bool() == b.as_bool() : a.as_text() == b.as_text();
  return "";
}

// Sets `cmp` to -1, 0 or 1 for two integers or two texts; other pairs, booleans and nulls
// included, have no order and give an error.
std::string order(const Value& a, const Value& b, int& cmp) {
  if (is_int(a) && is_int(b)) {
    cmp = compare_ints(a, b);
    return "";
  }
  if (a.kind() == K::Text && b.kind() == K::Text) {
    // Texts compare byte by byte without regard to language or numbers: "Z" sorts before "a", and
    // "10" before "9".
    int c = a.as_text().compare(b.as_text());
    cmp = c < 0 ? -1 : c > 0;
    return "";
  }
  return std::string("can't order ") + kind_name(a) + " and " + kind_name(b);
}

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once. The text isn't validated; a stray continuation byte adds nothing.
size_t rune_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `n` runes of `s`.
std::string_view rune_prefix(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts only where the next rune starts, so the last one kept has all its bytes. For "aéb"
      // and n = 2 the cut falls at index 3, before "b".
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// The flags and numbers of one printf directive. -1 means not given, which keeps "%.0s" (print
// nothing) apart from "%s".
struct Directive {
  bool minus = false, zero = false, plus = false;
  int width = -1, precision = -1;
};

// Appends `body` filled up to the width, which counts runes and not bytes so that columns line up
// for non-ASCII text. A body that is already wide enough is never cut.
void pad(std::string& out, std::string_view body, const Directive& d, bool numeric) {
  size_t len = rune_count(body);
  size_t w = d.width > 0 ? static_cast<size_t>(d.width) : 0;
  if (len >= w) {
    out += body;
    return;
  }
  size_t fill = w - len;
  // Tested first, so '-' wins over '0': zeros on the right would change the number.
  if (d.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (d.zero && numeric) {
    // Zeros go after the sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      // The sign is written ahead of the fill: "-42" with "%06d" has a fill of 3 and becomes
      // "-00042", not "000-42".
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

template <typename U>
std::string digits(U u, int base, bool upper) {
  char buf[72];
  // The buffer holds 64 bits even in base 2, so the conversion can't run out of room. to_chars
  // writes lower case and no terminating null, hence the end pointer and the separate upper-case
  // pass.
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (char& c : s)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Formats sign and magnitude apart, so a negative number in base 16 reads "-ff" rather than as its
// two's complement bits. Precision is the least number of digits, not counting the sign: -5 with
// "%.3d" gives "-005".
std::string format_int(const Value& v, int base, bool upper, const Directive& d) {
  bool neg = v.kind() == K::Int && v.as_int() < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 doesn't fit in
  // std::int64_t.
  std::uint64_t mag = v.kind() == K::Uint ? v.as_uint()
                      : neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v.as_int())
                            : static_cast<std::uint64_t>(v.as_int());
  std::string s = digits(mag, base, upper);
  if (d.precision >= 0 && s.size() < static_cast<size_t>(d.precision))
    s.insert(0, static_cast<size_t>(d.precision) - s.size(), '0');
  if (neg) return "-" + s;
  if (d.plus) return "+" + s;
  return s;
}

// Expands the format in args[0] with the arguments after it. On an error `out` may already hold
// part of the result, so the caller must drop it.
std::string printf_(const std::vector<Val>& args, std::string& out) {
  const Value& f = args[0].get();
  if (f.kind() != K::Text)
    return std::string("printf: the format must be text, not ") + kind_name(f);
  std::string_view fmt = f.as_text();
  size_t next = 1;
  for (size_t i = 0; i < fmt.size();) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, pct - i);
    i = pct + 1;
    Directive d;
    // Flags come in any order and may repeat. This loop takes leading zeros, so a width can only
    // begin with 1 to 9: "%05d" is the zero flag and width 5.
    for (; i < fmt.size(); ++i) {
      if (fmt[i] == '-')
        d.minus = true;
      else if (fmt[i] == '0')
        d.zero = true;
      else if (fmt[i] == '+')
        d.plus = true;
      else
        break;
    }
    // Reads digits at `i`, possibly none, which gives 0. Testing the limit after each digit keeps
    // `n` at 100009 or less, so the multiplication can't overflow.
    auto number = [&](int& n) {
      n = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = n * 10 + (fmt[i] - '0');
        ++i;
        if (n > kMaxWidth) return false;
      }
      return true;
    };
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9' && !number(d.width))
      return "printf: width too large";
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, as in "%.s".
      if (!number(d.precision)) return "printf: precision too large";
    }
    if (i >= fmt.size()) return "printf: incomplete verb at the end of the format";
    char verb = fmt[i++];
    // A literal percent sign takes no argument and ignores flags and width.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'x' && verb != 'X')
      return std::string("printf: unknown verb %") + verb;
    if (next >= args.size()) return std::string("printf: missing argument for %") + verb;
    const Value& a = args[next++].get();
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'd':
        if (!is_int(a)) return std::string("printf: %d needs an integer, not ") + kind_name(a);
        body = format_int(a, 10, false, d);
        numeric = true;
        break;
      case 'x':
      case 'X':
        if (is_int(a)) {
          body = format_int(a, 16, verb == 'X', d);
          numeric = true;
        } else if (a.kind() == K::Text) {
          const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          // Text becomes two hex digits per byte, so "é" prints as c3a9. The unsigned loop
          // variable keeps the shift from giving a negative table index for bytes above 0x7F.
          for (unsigned char c : a.as_text()) {
            body += hex[c >> 4];
            body += hex[c & 15];
          }
        } else {
          return std::string("printf: %") + verb + " needs an integer or text, not " + kind_name(a);
        }
        break;
      default:
        append_text(body, a);
        // Precision limits the runes printed here. The prefix is a view into `body`, so it is
        // copied to a new string before `body` is replaced.
        if (d.precision >= 0)
          body = std::string(rune_prefix(body, static_cast<size_t>(d.precision)));
        numeric = is_int(a);
        break;
    }
    pad(out, body, d, numeric);
  }
  // Leftover arguments are an error, just as missing ones are.
  if (next < args.size()) return "printf: more arguments than verbs";
  return "";
}

}  // namespace

bool truth(const Value& v) {
  switch (v.kind()) {
    case K::Null:
      return false;
    case K::Bool:
      return v.as_bool();
    case K::Int:
      return v.as_int() != 0;
    case K::Uint:
      return v.as_uint() != 0;
    case K::Text:
      return !v.as_text().empty();
    case K::List:
      return !v.as_list().empty();
    // Unlike an empty list, a record without fields is still true.
    case K::Record:
      return true;
  }
  return false;
}

const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case K::Null:
      return "null";
    case K::Bool:
      return "boolean";
    // Signedness is an implementation detail to template authors, so both kinds share one name.
    case K::Int:
    case K::Uint:
      return "integer";
    case K::Text:
      return "text";
    case K::List:
      return "list";
    case K::Record:
      return "record";
  }
  return "value";
}

std::string call_builtin(Func f, std::vector<Val>& args, Val& out) {
  switch (f) {
    case Func::Not:
      out = Val::boolean(!truth(args[0].get()));
      return "";
    // Text length is in bytes, matching index and slice, whereas printf widths count runes.
    case Func::Len: {
      const Value& v = args[0].get();
      std::uint64_t n;
      if (v.kind() == K::Text)
        n = v.as_text().size();
      else if (v.kind() == K::List)
        n = v.as_list().size();
      else if (v.kind() == K::Record)
        n = v.as_record().size();
      else
        return std::string("len of ") + kind_name(v);
      out = Val::make(Value::integer(static_cast<std::int64_t>(n)));
      return "";
    }
    case Func::Index: {
      // Walks one level per key, so `index x 1 "name"` takes item 1 of x and then its field
      // "name". Without keys the value itself comes back. args[0] is moved from and must not be
      // read afterwards.
      Val cur = std::move(args[0]);
      for (size_t k = 1; k < args.size(); ++k) {
        const Value& base = cur.get();
        const Value& key = args[k].get();
        const Value* item = nullptr;
        Value byte;
        if (base.kind() == K::List || base.kind() == K::Text) {
          std::int64_t i;
          size_t size = base.kind() == K::List ? base.as_list().size() : base.as_text().size();
          if (!is_int(key))
            return std::string("index of ") + kind_name(base) + " needs an integer, not " +
                   kind_name(key);
          // `i` is set only if to_index succeeds, so the size test has to come second. Valid
          // indices end at size - 1.
          if (!to_index(key, i) || static_cast<std::uint64_t>(i) >= size) {
            std::string shown;
            append_text(shown, key);
            return "index out of range: " + shown;
          }
          if (base.kind() == K::List)
            item = &base.as_list()[static_cast<size_t>(i)];
          else
            byte = Value::unsigned_integer(
                static_cast<unsigned char>(base.as_text()[static_cast<size_t>(i)]));
        } else if (base.kind() == K::Record) {
          if (key.kind() != K::Text)
            return std::string("index of record needs text, not ") + kind_name(key);
          // A missing field is an error here, not null.
          item = base.field(key.as_text());
          if (!item) return "record has no field \"" + key.as_text() + "\"";
        } else {
          return std::string("can't index ") + kind_name(base);
        }
        // An item or field is borrowed from its container, and part() passes on the owner so that
        // it outlives the old `cur`. A byte of a text has no Value to point to and needs an owned
        // one.
        cur = item ? cur.part(*item) : Val::make(std::move(byte));
      }
      out = std::move(cur);
      return "";
    }
    case Func::Slice: {
      const Value& v = args[0].get();
      if (v.kind() != K::List && v.kind() != K::Text)
        return std::string("can't slice ") + kind_name(v);
      size_t size = v.kind() == K::List ? v.as_list().size() : v.as_text().size();
      if (v.kind() == K::Text && args.size() > 3) return "can't slice text with three indices";
      // Indices left out default to the whole range: `slice "hello" 1` keeps 5 as its end and
      // gives "ello", while `slice "hello" 1 3` gives "el".
      std::int64_t idx[3] = {0, static_cast<std::int64_t>(size), static_cast<std::int64_t>(size)};
      for (size_t k = 1; k < args.size(); ++k) {
        const Value& a = args[k].get();
        if (!is_int(a)) return std::string("slice index must be an integer, not ") + kind_name(a);
        // An index equal to the size is allowed, unlike in index, and gives an empty slice at the
        // end.
        if (!to_index(a, idx[k - 1]) || static_cast<std::uint64_t>(idx[k - 1]) > size)
          return "slice index out of range";
      }
      if (args.size() == 4 && idx[2] > static_cast<std::int64_t>(size))
        return "slice index out of range";
      if (idx[0] > idx[1] || (args.size() == 4 && idx[1] > idx[2]))
        return "slice indices out of order";
      if (v.kind() == K::Text) {
        // Cuts at byte positions, so a slice can split a rune.
        out = Val::make(Value::text(
            v.as_text().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0]))));
      } else {
        const List& l = v.as_list();
        // Builds a new list from the chosen items, since lists are immutable; the original stays
        // as it was.
        out = Val::make(Value::list(List(l.begin() + idx[0], l.begin() + idx[1])));
      }
      return "";
    }
    // True if the first argument equals one of the others. It stops at the first match, so `eq 1 1
    // "a"` is true, while `eq 1 "a" 1` fails on the incompatible text.
    case Func::Eq: {
      bool any = false;
      for (size_t k = 1; k < args.size(); ++k) {
        bool e = false;
        std::string err = equal(args[0].get(), args[k].get(), e);
        if (!err.empty()) return err;
        if (e) {
          any = true;
          break;
        }
      }
      out = Val::boolean(any);
      return "";
    }
    case Func::Ne: {
      bool e = false;
      std::string err = equal(args[0].get(), args[1].get(), e);
      // Values that can't be compared are an error, not "unequal".
      if (!err.empty()) return err;
      out = Val::boolean(!e);
      return "";
    }
    case Func::Lt:
    case Func::Le:
    case Func::Gt:
    case Func::Ge: {
      int c = 0;
      std::string err = order(args[0].get(), args[1].get(), c);
      if (!err.empty()) return err;
      bool r = f == Func::Lt ? c < 0 : f == Func::Le ? c <= 0 : f == Func::Gt ? c > 0 : c >= 0;
      out = Val::boolean(r);
      return "";
    }
    case Func::Print:
    case Func::Println: {
      std::string s;
      for (size_t k = 0; k < args.size(); ++k) {
        // Like the usual print functions: print puts blanks only between two operands that
        // aren't texts, println between all.
        if (k > 0 && (f == Func::Println ||
                      (args[k - 1].get().kind() != K::Text && args[k].get().kind() != K::Text)))
          s += ' ';
        append_text(s, args[k].get());
      }
      if (f == Func::Println) s += '\n';
      out = Val::make(Value::text(std::move(s)));
      return "";
    }
    case Func::Printf: {
      std::string s;
      std::string err = printf_(args, s);
      // Returning here discards the partly built `s`.
      if (!err.empty()) return err;
      out = Val::make(Value::text(std::move(s)));
      return "";
    }
    // And and Or end up here too, because the executor must handle them before evaluating all
    // their arguments.
    default:
      return "not a built-in function";
  }
}

}  // namespace htmltemplate::internal
