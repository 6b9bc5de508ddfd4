// kor.hpp -- the C++ interface of Kor: a header-only layer over kor.h and
// korauxlib.h for C++20 hosts.
//
// Owns:   nothing of the core; every object here is a handle on values of a
//         universe (registry references) or a C++ object kept in a userdata.
// Never:  included by the core or the standard libraries; it is for hosts.
// Needs:  C++20 and C++ exceptions (no -fno-exceptions): errors reach the host
//         as kor::Error.
//
// The two error mechanisms never cross each other. A Kor error is a non-local
// jump that skips C++ destructors; a C++ exception unwinding through the VM's
// frames leaves the universe corrupt. The rules every function below keeps:
//
//  1. C++ calling Kor. A C API call that can raise (anything that allocates,
//     indexes with metamethods, calls or collects) is made from C++ only inside
//     detail::protect, which runs it as a protected call. The protected body
//     holds references and trivially destructible values only, so a jump out
//     of it skips nothing; a failure comes back as a status, and protect's own
//     frame, below the protected call, turns it into a thrown kor::Error. A C++
//     exception thrown inside the body (a copy constructor, say) is caught in
//     the body's C entry point and rethrown after the protected call returns,
//     so it never unwinds a Kor frame either. Pushes that cannot raise
//     (numbers, booleans, nil, referenced values: Type<T>::quiet_push) are
//     made directly, which keeps a call of a callable on numbers cheap.
//  2. Kor calling C++. The C function registered for a callable runs in three
//     steps. First the arguments are checked with the auxiliary library's own
//     checks (korL_checknumber and the like, so the messages are exactly
//     theirs); nothing of C++ exists yet, so a failed check may jump. Second, a
//     noexcept helper converts the arguments (now known to convert), calls the
//     callable and pushes its results under rule 1, all inside a try block; a
//     caught exception leaves its message on the stack. Third, once that helper
//     has returned, so that every C++ object of the call is destroyed, the C
//     function raises the message with kor_error, or returns the results.
//  3. Conversions from the stack (Type<T>::get) never raise: strings are read
//     as they are, numbers are written with kor_numbertext rather than turned
//     into strings in place, tables are read raw. Only the references they make
//     go through rule 1.
//  4. Destructors of C++ objects kept by Kor (callables, kor::Class objects)
//     run from one shared __gc, at collection or at kor_close, exactly once; a
//     kor::Ref released there unreferences under a protected call and ignores
//     a failure, since a destructor cannot report one.
//
// Every handle (Ref, Table, Function, Thread) must be destroyed before its
// State closes. A std::string_view or const char * read from Kor is valid while
// the string value it came from is reachable (an argument: during the call).
#ifndef KOR_HPP
#define KOR_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#  error "kor.hpp needs C++20"
#endif
#if defined(__GNUC__) && !defined(__EXCEPTIONS)
#  error "kor.hpp needs C++ exceptions enabled"
#endif

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kor.h"
#include "korauxlib.h"
#include "korlib.h"

namespace kor {

// An error from Kor: its status (KOR_ERRRUN, KOR_ERRSYNTAX, KOR_ERRMEM,
// KOR_ERRERR, KOR_ERRFILE ...), the error message and, for errors raised while
// running code, the stack traceback; what() is the message followed by the
// traceback on the next line.
class Error : public std::runtime_error {
public:
  Error(int status, std::string message, std::string traceback = {})
      : std::runtime_error(traceback.empty() ? message : message + "\n" + traceback),
        status_(status), message_(std::move(message)), traceback_(std::move(traceback)) {}
  int status() const noexcept { return status_; }
  const std::string &message() const noexcept { return message_; }
  const std::string &traceback() const noexcept { return traceback_; }

private:
  int status_;
  std::string message_;
  std::string traceback_;
};

class State;
class Ref;
class Table;
class Function;
class Thread;

namespace detail {

// The message handler of every protected call made here: a string message
// gains the traceback of the failing call; any other error object is kept.
inline int msghandler(kor_State *L) {
  if (kor_type(L, 1) != KOR_TSTRING) return 1;
  korL_traceback(L, L, kor_tostring(L, 1), 1);
  return 1;
}

// The text of the value at idx, leaving the value as it is and allocating
// nothing in Kor.
inline std::string text_of(kor_State *L, int idx) {
  switch (kor_type(L, idx)) {
  case KOR_TSTRING: {
    size_t len;
    const char *s = kor_tolstring(L, idx, &len);
    return std::string(s, len);
  }
  case KOR_TNUMBER: {
    char buf[KOR_NUMBERTEXTSIZE];
    size_t len = kor_numbertext(kor_tonumber(L, idx), buf);
    return std::string(buf, len);
  }
  default:
    return std::string("(error object is a ") + kor_typename(L, kor_type(L, idx)) + " value)";
  }
}

// Pops the error object of a failed call and makes it a kor::Error, split at
// the traceback the message handler appended.
inline Error pop_error(kor_State *L, int status) {
  std::string msg = text_of(L, -1);
  kor_pop(L, 1);
  // A traceback without levels (a call that failed before running) is dropped.
  static constexpr std::string_view mark = "\nstack traceback:";
  size_t at = msg.rfind(mark);
  if (at == std::string::npos) return Error(status, std::move(msg));
  if (at + mark.size() == msg.size()) return Error(status, msg.substr(0, at));
  if (msg[at + mark.size()] != '\n') return Error(status, std::move(msg));
  return Error(status, msg.substr(0, at), msg.substr(at + 1));
}

// Resets the stack top on the way out, whatever the way.
struct StackGuard {
  kor_State *L;
  int top;
  ~StackGuard() { kor_settop(L, top); }
};

inline void needstack(kor_State *L, int n) {
  if (!kor_checkstack(L, n)) throw Error(KOR_ERRERR, "stack overflow");
}

template <class F> struct Protected {
  F *body;
  std::exception_ptr thrown;

  // The C entry point of the protected call. The body may raise (a jump out
  // of the try block skips nothing); a C++ exception is kept for protect.
  static int entry(kor_State *L) {
    auto *self = static_cast<Protected *>(kor_touserdata(L, 1));
    kor_remove(L, 1);
    try {
      return (*self->body)(L);
    } catch (...) {
      self->thrown = std::current_exception();
    }
    return 0;
  }
};

// Runs body(L) as a protected call over the nargs values on top of the stack,
// leaving nresults values in their place (body returns how many it pushed).
// The body runs in a C function of its own: the arguments are its stack, and
// no index of the caller's frame means anything there. Bodies call their state
// Lp to keep the two frames apart (it is the same thread).
// Raises: nothing. Throws: kor::Error when the body raised, or what the body
// threw. May run the collector.
template <class F> void protect(kor_State *L, int nargs, int nresults, F &&body) {
  using Body = std::remove_reference_t<F>;
  Protected<Body> p{&body, nullptr};
  needstack(L, 3);
  int base = kor_gettop(L) - nargs;
  kor_pushcfunction(L, msghandler);
  kor_insert(L, base + 1);
  kor_pushcfunction(L, &Protected<Body>::entry);
  kor_insert(L, base + 2);
  kor_pushlightuserdata(L, &p);
  kor_insert(L, base + 3);
  int status = kor_pcall(L, nargs + 1, nresults, base + 1);
  kor_remove(L, base + 1);
  if (status != KOR_OK) throw pop_error(L, status);
  if (p.thrown) {
    kor_pop(L, nresults);
    std::rethrow_exception(p.thrown);
  }
}

// Pushes a string for a caught exception without raising: when even that
// fails, the protected call leaves its own error object (the memory error's
// message) instead, which serves as well.
inline void push_message(kor_State *L, const char *s, size_t len) noexcept {
  struct Msg {
    const char *s;
    size_t len;
  } m{s, len};
  kor_pushcfunction(L, [](kor_State *Lp) -> int {
    auto *msg = static_cast<Msg *>(kor_touserdata(Lp, 1));
    kor_pushlstring(Lp, msg->s, msg->len);
    return 1;
  });
  kor_pushlightuserdata(L, &m);
  kor_pcall(L, 1, 1, 0);
}

// The argument type error of the auxiliary library, for types it has no
// check of its own for. Raises.
inline void typeerror(kor_State *L, int arg, const char *expected) {
  korL_argerror(L, arg, kor_pushfstring(L, "%s expected, got %s", expected, korL_typename(L, arg)));
}

inline kor_State *mainthread(kor_State *L) {
  kor_rawgeti(L, KOR_REGISTRYINDEX, KOR_RIDX_MAINTHREAD);
  kor_State *m = kor_tothread(L, -1);
  kor_pop(L, 1);
  return m;
}

// ---- C++ objects inside userdata ----------------------------------------------

// A userdata holding a C++ object starts with a Box; the object follows,
// aligned for its type. destroy is cleared once the object is destroyed, so a
// finalizer that sees the userdata again (resurrection) finds it empty.
struct Box {
  void (*destroy)(void *);
  void *obj;
};

// The __gc of every userdata holding a C++ object. A script can reach it
// through getmetatable and call it on anything, so it acts only on a userdata
// whose own metatable names it.
inline int box_gc(kor_State *L) {
  if (kor_type(L, 1) != KOR_TUSERDATA || !kor_getmetatable(L, 1)) return 0;
  kor_pushliteral(L, "__gc");
  kor_rawget(L, -2);
  if (kor_tocfunction(L, -1) != &box_gc) return 0;
  auto *b = static_cast<Box *>(kor_touserdata(L, 1));
  if (b->destroy != nullptr) {
    void (*destroy)(void *) = b->destroy;
    void *obj = b->obj;
    b->destroy = nullptr;
    b->obj = nullptr;
    destroy(obj);
  }
  return 0;
}

inline Box *tobox(kor_State *L, int idx) { return static_cast<Box *>(kor_touserdata(L, idx)); }

// Constructs a T from args in a new userdata and gives it the metatable on top
// of the stack, which is replaced by the userdata. The metatable is in hand
// before the object exists, and nothing after the construction can raise, so
// an object is never left without its __gc. Raises (memory); throws what the
// constructor throws (then the userdata is left without metatable).
template <class T, class... A> T *emplace(kor_State *L, A &&...args) {
  constexpr size_t header = (sizeof(Box) + alignof(T) - 1) / alignof(T) * alignof(T);
  void *mem = kor_newuserdata(L, header + sizeof(T));
  auto *b = new (mem) Box{nullptr, nullptr};
  // The block is aligned for max_align_t; stricter types are not supported.
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned type in a userdata");
  T *obj = new (static_cast<char *>(mem) + header) T(std::forward<A>(args)...);
  b->obj = obj;
  b->destroy = [](void *p) { static_cast<T *>(p)->~T(); };
  kor_insert(L, -2);
  kor_setmetatable(L, -2);
  return obj;
}

// Registry keys: one per C++ type for kor::Class metatables, one for the
// metatable shared by every registered callable.
template <class T> struct TypeKey { static inline const char key = 0; };
inline const char callable_key = 0;

// Pushes the metatable of registered callables, made on first use. Raises.
inline void push_callable_mt(kor_State *L) {
  kor_rawgetp(L, KOR_REGISTRYINDEX, &callable_key);
  if (kor_istable(L, -1)) return;
  kor_pop(L, 1);
  kor_createtable(L, 0, 2);
  kor_pushcfunction(L, box_gc);
  kor_setfield(L, -2, "__gc");
  kor_pushliteral(L, "C++ function");
  kor_setfield(L, -2, "__metatable");
  kor_pushvalue(L, -1);
  kor_rawsetp(L, KOR_REGISTRYINDEX, &callable_key);
}

// The Box of the kor::Class<T> userdata at idx (by its metatable), or null
// when the value is something else. Raises nothing.
template <class T> Box *classbox(kor_State *L, int idx) {
  if (kor_type(L, idx) != KOR_TUSERDATA || !kor_getmetatable(L, idx)) return nullptr;
  kor_rawgetp(L, KOR_REGISTRYINDEX, &TypeKey<std::remove_cv_t<T>>::key);
  bool same = kor_istable(L, -1) && kor_rawequal(L, -1, -2);
  kor_pop(L, 2);
  return same ? tobox(L, idx) : nullptr;
}

// The object of the kor::Class<T> userdata at idx, or null when the value is
// something else or its object is already destroyed. Raises nothing.
template <class T> T *testuser(kor_State *L, int idx) {
  Box *b = classbox<T>(L, idx);
  return b != nullptr ? static_cast<T *>(b->obj) : nullptr;
}

// The argument check of a kor::Class<T> userdata, with korL_checkudata's
// message under the class's name. Raises.
template <class T> void checkuser(kor_State *L, int arg) {
  if (Box *b = classbox<T>(L, arg)) {
    if (b->obj == nullptr) korL_argerror(L, arg, "object already destroyed");
    return;
  }
  kor_rawgetp(L, KOR_REGISTRYINDEX, &TypeKey<std::remove_cv_t<T>>::key);
  if (!kor_istable(L, -1)) korL_argerror(L, arg, "C++ type not registered with kor::Class");
  kor_pushliteral(L, "__name");
  kor_rawget(L, -2);
  // A script may have changed the name; the type is decided by the metatable.
  typeerror(L, arg, kor_type(L, -1) == KOR_TSTRING ? kor_tostring(L, -1) : "userdata");
}

template <class T> void push_class_mt(kor_State *L) {
  kor_rawgetp(L, KOR_REGISTRYINDEX, &TypeKey<T>::key);
  if (!kor_istable(L, -1)) {
    kor_pushliteral(L, "C++ type not registered with kor::Class");
    kor_error(L);
  }
}

// Asks for an object to be built in place, from a tuple of constructor
// arguments, when pushed (kor::Class constructors).
template <class T, class Tuple> struct InPlace { Tuple args; };

// ---- signatures of callables ------------------------------------------------------

template <class T> struct Signature;
template <class R, class... A> struct Signature<R(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A> struct Signature<R(A...) noexcept> : Signature<R(A...)> {};
template <class R, class... A> struct Signature<R (*)(A...)> : Signature<R(A...)> {};
template <class R, class... A> struct Signature<R (*)(A...) noexcept> : Signature<R(A...)> {};
// A member function pointer called from Kor takes its object first.
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R(C &, A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R(const C &, A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R(C &, A...)> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R(const C &, A...)> {};

// The call operator of a function object, without its class.
template <class M> struct OperatorSignature;
template <class R, class C, class... A>
struct OperatorSignature<R (C::*)(A...)> : Signature<R(A...)> {};
template <class R, class C, class... A>
struct OperatorSignature<R (C::*)(A...) const> : Signature<R(A...)> {};
template <class R, class C, class... A>
struct OperatorSignature<R (C::*)(A...) noexcept> : Signature<R(A...)> {};
template <class R, class C, class... A>
struct OperatorSignature<R (C::*)(A...) const noexcept> : Signature<R(A...)> {};

template <class F>
concept FunctionObject = std::is_class_v<F> && requires {
  &F::operator();
};
template <class F>
concept Callable = FunctionObject<F> || std::is_member_function_pointer_v<F> ||
    (std::is_pointer_v<F> &&std::is_function_v<std::remove_pointer_t<F>>);

template <class F> struct CallableSignature : Signature<F> {};
template <FunctionObject F>
struct CallableSignature<F> : OperatorSignature<decltype(&F::operator())> {};

} // namespace detail

// ---- conversions ----------------------------------------------------------------------
//
// Type<T> converts between the stack and a C++ type:
//   push(L, v)      pushes one value. Raises (memory): call it only under
//                   detail::protect or in a C function with no C++ object live.
//   is(L, idx)      whether get can convert the value; raises nothing.
//   get(L, idx)     the C++ value; raises nothing (may throw).
//   check(L, arg)   the argument check of a callable: the auxiliary library's
//                   check and message. Raises.
//   name            the type's name in messages.
//   quiet_push      (when true) push raises nothing, so it needs no protection.
// The primary template takes class types that are registered with kor::Class
// as userdata; the specializations below cover the rest.

template <class T> struct Type {
  static constexpr bool user = std::is_class_v<T>;
  static constexpr const char *name = "userdata";
  template <class U> static void push(kor_State *L, U &&v) {
    detail::push_class_mt<T>(L);
    detail::emplace<T>(L, std::forward<U>(v));
  }
  static bool is(kor_State *L, int idx) { return detail::testuser<T>(L, idx) != nullptr; }
  static T get(kor_State *L, int idx) { return *detail::testuser<T>(L, idx); }
  static void check(kor_State *L, int arg) { detail::checkuser<T>(L, arg); }
};

namespace detail {
// Whether pushing a T can raise nothing (no allocation, no metamethod): such
// values are pushed without a protected call.
template <class T>
concept QuietPush = requires {
  requires Type<std::decay_t<T>>::quiet_push;
};
} // namespace detail

template <> struct Type<bool> {
  static constexpr const char *name = "boolean";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, bool b) { kor_pushboolean(L, b); }
  // Every value has a truth value, as in the language.
  static bool is(kor_State *, int) { return true; }
  static bool get(kor_State *L, int idx) { return kor_toboolean(L, idx) != 0; }
  static void check(kor_State *, int) {}
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Type<T> {
  static constexpr const char *name = "number";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(kor_Integer)) {
      if (v > static_cast<T>(std::numeric_limits<kor_Integer>::max())) {
        kor_pushnumber(L, static_cast<kor_Number>(v));
        return;
      }
    }
    kor_pushinteger(L, static_cast<kor_Integer>(v));
  }
  static bool fits(kor_Integer v) {
    if constexpr (std::is_signed_v<T>) {
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else {
      return v >= 0 &&
             static_cast<std::make_unsigned_t<kor_Integer>>(v) <= std::numeric_limits<T>::max();
    }
  }
  static bool is(kor_State *L, int idx) {
    int isnum;
    kor_Integer v = kor_tointegerx(L, idx, &isnum);
    return isnum && fits(v);
  }
  static T get(kor_State *L, int idx) { return static_cast<T>(kor_tointeger(L, idx)); }
  static void check(kor_State *L, int arg) {
    if (!fits(korL_checkinteger(L, arg))) korL_argerror(L, arg, "number out of range");
  }
};

template <class T>
requires std::is_enum_v<T>
struct Type<T> {
  using U = std::underlying_type_t<T>;
  static constexpr const char *name = "number";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, T v) { Type<U>::push(L, static_cast<U>(v)); }
  static bool is(kor_State *L, int idx) { return Type<U>::is(L, idx); }
  static T get(kor_State *L, int idx) { return static_cast<T>(Type<U>::get(L, idx)); }
  static void check(kor_State *L, int arg) { Type<U>::check(L, arg); }
};

template <std::floating_point T> struct Type<T> {
  static constexpr const char *name = "number";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, T v) { kor_pushnumber(L, static_cast<kor_Number>(v)); }
  static bool is(kor_State *L, int idx) { return kor_isnumber(L, idx) != 0; }
  static T get(kor_State *L, int idx) { return static_cast<T>(kor_tonumber(L, idx)); }
  static void check(kor_State *L, int arg) { korL_checknumber(L, arg); }
};

// A number converts to a string as tostring would write it.
template <> struct Type<std::string> {
  static constexpr const char *name = "string";
  static void push(kor_State *L, const std::string &s) { kor_pushlstring(L, s.data(), s.size()); }
  static bool is(kor_State *L, int idx) {
    return kor_type(L, idx) == KOR_TSTRING || kor_type(L, idx) == KOR_TNUMBER;
  }
  static std::string get(kor_State *L, int idx) { return detail::text_of(L, idx); }
  static void check(kor_State *L, int arg) { korL_checklstring(L, arg, nullptr); }
};

// A view into a Kor string: valid while that string is reachable. Only a
// string value converts (an argument that is a number has become a string in
// its slot by the check, which lasts the call).
template <> struct Type<std::string_view> {
  static constexpr const char *name = "string";
  static void push(kor_State *L, std::string_view s) { kor_pushlstring(L, s.data(), s.size()); }
  static bool is(kor_State *L, int idx) { return kor_type(L, idx) == KOR_TSTRING; }
  static std::string_view get(kor_State *L, int idx) {
    size_t len;
    const char *s = kor_tolstring(L, idx, &len);
    return std::string_view(s, len);
  }
  static void check(kor_State *L, int arg) { korL_checklstring(L, arg, nullptr); }
};

template <> struct Type<const char *> {
  static constexpr const char *name = "string";
  static void push(kor_State *L, const char *s) {
    if (s == nullptr)
      kor_pushnil(L);
    else
      kor_pushstring(L, s);
  }
  static bool is(kor_State *L, int idx) { return kor_type(L, idx) == KOR_TSTRING; }
  static const char *get(kor_State *L, int idx) { return kor_tostring(L, idx); }
  static void check(kor_State *L, int arg) { korL_checklstring(L, arg, nullptr); }
};
template <> struct Type<char *> : Type<const char *> {};

template <> struct Type<std::nullptr_t> {
  static constexpr const char *name = "nil";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, std::nullptr_t) { kor_pushnil(L); }
  static bool is(kor_State *L, int idx) { return kor_isnoneornil(L, idx); }
  static std::nullptr_t get(kor_State *, int) { return nullptr; }
  static void check(kor_State *L, int arg) {
    if (!is(L, arg)) detail::typeerror(L, arg, name);
  }
};

namespace detail {
// How a parameter or result type P converts: a reference or pointer to a
// kor::Class type refers to the object inside the userdata; anything else
// converts by value through Type<P without cv and reference>.
template <class T>
concept User = requires {
  requires Type<T>::user;
};

template <class T> struct UserRef {
  using U = std::remove_cv_t<T>;
  static constexpr const char *name = "userdata";
  static bool is(kor_State *L, int idx) { return testuser<U>(L, idx) != nullptr; }
  static T &get(kor_State *L, int idx) { return *testuser<U>(L, idx); }
  static void check(kor_State *L, int arg) { checkuser<U>(L, arg); }
};

// A pointer parameter also takes nil, as a null pointer.
template <class T> struct UserPtr {
  using U = std::remove_cv_t<T>;
  static constexpr const char *name = "userdata";
  static bool is(kor_State *L, int idx) {
    return kor_isnoneornil(L, idx) || testuser<U>(L, idx) != nullptr;
  }
  static T *get(kor_State *L, int idx) { return testuser<U>(L, idx); }
  static void check(kor_State *L, int arg) {
    if (!kor_isnoneornil(L, arg)) checkuser<U>(L, arg);
  }
};

template <class P> struct ConvOf { using type = Type<std::remove_cvref_t<P>>; };
template <class P>
requires(std::is_reference_v<P> &&User<std::remove_cvref_t<P>>) struct ConvOf<P> {
  using type = UserRef<std::remove_reference_t<P>>;
};
template <class P>
requires(std::is_pointer_v<P> &&User<std::remove_cv_t<std::remove_pointer_t<P>>>) struct ConvOf<P> {
  using type = UserPtr<std::remove_pointer_t<P>>;
};
} // namespace detail

template <class P> using Conv = typename detail::ConvOf<P>::type;

template <class T> struct Type<std::optional<T>> {
  static constexpr const char *name = Conv<T>::name;
  static constexpr bool quiet_push = detail::QuietPush<T>;
  static void push(kor_State *L, const std::optional<T> &v) {
    if (v)
      Type<T>::push(L, *v);
    else
      kor_pushnil(L);
  }
  static bool is(kor_State *L, int idx) { return kor_isnoneornil(L, idx) || Conv<T>::is(L, idx); }
  static std::optional<T> get(kor_State *L, int idx) {
    if (kor_isnoneornil(L, idx)) return std::nullopt;
    return Conv<T>::get(L, idx);
  }
  static void check(kor_State *L, int arg) {
    if (!kor_isnoneornil(L, arg)) Conv<T>::check(L, arg);
  }
};

// A sequence: the table's elements 1 to its raw length.
template <class T, class A> struct Type<std::vector<T, A>> {
  static constexpr const char *name = "table";
  static void push(kor_State *L, const std::vector<T, A> &v) {
    korL_checkstack(L, 2, nullptr);
    kor_createtable(L, v.size() <= INT32_MAX ? static_cast<int>(v.size()) : 0, 0);
    int i = 1;
    for (const auto &e : v) {
      Type<T>::push(L, e);
      kor_rawseti(L, -2, i++);
    }
  }
  // The first element that does not convert, or 0.
  static size_t bad(kor_State *L, int idx) {
    idx = kor_absindex(L, idx);
    size_t n = kor_rawlen(L, idx);
    for (size_t i = 1; i <= n && i <= INT32_MAX; i++) {
      kor_rawgeti(L, idx, static_cast<int>(i));
      bool ok = Conv<T>::is(L, -1);
      kor_pop(L, 1);
      if (!ok) return i;
    }
    return 0;
  }
  static bool is(kor_State *L, int idx) { return kor_istable(L, idx) && bad(L, idx) == 0; }
  // Why the value at idx does not convert, for the host side.
  static std::string mismatch(kor_State *L, int idx) {
    if (!kor_istable(L, idx))
      return std::string("table expected, got ") + kor_typename(L, kor_type(L, idx));
    size_t i = bad(L, idx);
    kor_rawgeti(L, idx, static_cast<int>(i));
    std::string why = std::string(Conv<T>::name) + " expected at index " + std::to_string(i) +
                      ", got " + kor_typename(L, kor_type(L, -1));
    kor_pop(L, 1);
    return why;
  }
  static std::vector<T, A> get(kor_State *L, int idx) {
    idx = kor_absindex(L, idx);
    size_t n = kor_rawlen(L, idx);
    std::vector<T, A> v;
    v.reserve(n);
    for (size_t i = 1; i <= n && i <= INT32_MAX; i++) {
      kor_rawgeti(L, idx, static_cast<int>(i));
      detail::StackGuard g{L, kor_gettop(L) - 1};
      v.push_back(Conv<T>::get(L, -1));
    }
    return v;
  }
  static void check(kor_State *L, int arg) {
    korL_checktype(L, arg, KOR_TTABLE);
    if (size_t i = bad(L, arg)) {
      kor_rawgeti(L, arg, static_cast<int>(i));
      korL_argerror(L, arg,
                    kor_pushfstring(L, "%s expected at index %d, got %s", Conv<T>::name,
                                    static_cast<int>(i), korL_typename(L, -1)));
    }
  }
};

// A table with string keys (read raw; a key of another type fails the check).
template <class T, class C, class A> struct Type<std::map<std::string, T, C, A>> {
  static constexpr const char *name = "table";
  static void push(kor_State *L, const std::map<std::string, T, C, A> &m) {
    korL_checkstack(L, 3, nullptr);
    kor_createtable(L, 0, m.size() <= INT32_MAX ? static_cast<int>(m.size()) : 0);
    for (const auto &[k, e] : m) {
      kor_pushlstring(L, k.data(), k.size());
      Type<T>::push(L, e);
      kor_rawset(L, -3);
    }
  }
  // Leaves the failing key and value on the stack and returns false.
  static bool scan(kor_State *L, int idx) {
    idx = kor_absindex(L, idx);
    kor_pushnil(L);
    while (kor_next(L, idx)) {
      if (kor_type(L, -2) != KOR_TSTRING || !Conv<T>::is(L, -1)) return false;
      kor_pop(L, 1);
    }
    return true;
  }
  static bool is(kor_State *L, int idx) {
    if (!kor_istable(L, idx)) return false;
    int top = kor_gettop(L);
    bool ok = scan(L, idx);
    kor_settop(L, top);
    return ok;
  }
  static std::string mismatch(kor_State *L, int idx) {
    if (!kor_istable(L, idx))
      return std::string("table expected, got ") + kor_typename(L, kor_type(L, idx));
    detail::StackGuard g{L, kor_gettop(L)};
    scan(L, idx);
    if (kor_type(L, -2) != KOR_TSTRING)
      return std::string("string keys expected, got a ") + kor_typename(L, kor_type(L, -2)) +
             " key";
    return std::string(Conv<T>::name) + " expected at key '" + detail::text_of(L, -2) + "', got " +
           kor_typename(L, kor_type(L, -1));
  }
  static std::map<std::string, T, C, A> get(kor_State *L, int idx) {
    idx = kor_absindex(L, idx);
    std::map<std::string, T, C, A> m;
    detail::StackGuard g{L, kor_gettop(L)};
    kor_pushnil(L);
    while (kor_next(L, idx)) {
      m.emplace(detail::text_of(L, -2), Conv<T>::get(L, -1));
      kor_pop(L, 1);
    }
    return m;
  }
  static void check(kor_State *L, int arg) {
    korL_checktype(L, arg, KOR_TTABLE);
    if (scan(L, arg)) return;
    if (kor_type(L, -2) != KOR_TSTRING)
      korL_argerror(L, arg,
                    kor_pushfstring(L, "string keys expected, got a %s key", korL_typename(L, -2)));
    korL_argerror(L, arg,
                  kor_pushfstring(L, "%s expected at key '%s', got %s", Conv<T>::name,
                                  kor_tostring(L, -2), korL_typename(L, -1)));
  }
};

// ---- handles on values ---------------------------------------------------------

// Any value kept across calls: a reference in the registry, released by the
// destructor. Copies refer to the same value. It keeps the universe's main
// thread, so it outlives the coroutine it was made in, not its State.
class Ref {
public:
  Ref() = default;
  // Refers to the value at idx of L. Throws kor::Error (memory).
  Ref(kor_State *L, int idx) : L_(detail::mainthread(L)) {
    // The value goes in as the protected call's argument: the body's stack
    // indices count from its own frame.
    detail::needstack(L, 1);
    kor_pushvalue(L, idx);
    int ref = KOR_NOREF;
    detail::protect(L, 1, 0, [&](kor_State *Lp) {
      ref = korL_ref(Lp, KOR_REGISTRYINDEX);
      return 0;
    });
    ref_ = ref;
  }
  Ref(const Ref &o) : L_(o.L_) {
    if (o.L_ != nullptr) {
      detail::needstack(L_, 1);
      o.push(L_);
      detail::StackGuard g{L_, kor_gettop(L_) - 1};
      *this = Ref(L_, -1);
    }
  }
  Ref(Ref &&o) noexcept
      : L_(std::exchange(o.L_, nullptr)), ref_(std::exchange(o.ref_, KOR_NOREF)) {}
  Ref &operator=(const Ref &o) {
    if (this != &o) *this = Ref(o);
    return *this;
  }
  Ref &operator=(Ref &&o) noexcept {
    if (this != &o) {
      release();
      L_ = std::exchange(o.L_, nullptr);
      ref_ = std::exchange(o.ref_, KOR_NOREF);
    }
    return *this;
  }
  ~Ref() { release(); }

  // Pushes the value (nil for an empty Ref) onto L, a thread of the same
  // universe. Raises nothing; L needs a free slot.
  void push(kor_State *L) const {
    if (L_ == nullptr || ref_ == KOR_NOREF || ref_ == KOR_REFNIL)
      kor_pushnil(L);
    else
      kor_rawgeti(L, KOR_REGISTRYINDEX, ref_);
  }
  // The value's type (KOR_TNIL for an empty Ref).
  int type() const {
    if (L_ == nullptr) return KOR_TNIL;
    detail::needstack(L_, 1);
    push(L_);
    int t = kor_type(L_, -1);
    kor_pop(L_, 1);
    return t;
  }
  bool isnil() const { return type() == KOR_TNIL; }
  kor_State *state() const { return L_; }
  // The value converted to T. Throws kor::Error when it does not convert.
  template <class T> T as() const;
  // The same, implicitly: int n = f(1, 2). Where the target type is not one
  // type (a comparison, an overloaded call) use as<T>.
  template <class T>
  requires(!std::is_base_of_v<Ref, T>) operator T() const { return as<T>(); }

private:
  void release() noexcept {
    if (L_ == nullptr || ref_ < 0) return;
    int ref = ref_;
    ref_ = KOR_NOREF;
    try {
      detail::protect(L_, 0, 0, [&](kor_State *Lp) {
        korL_unref(Lp, KOR_REGISTRYINDEX, ref);
        return 0;
      });
    } catch (...) {
      // The slot stays taken until the universe closes: nothing else to do
      // in a destructor.
    }
  }

  kor_State *L_ = nullptr;
  int ref_ = KOR_NOREF;
};

namespace detail {
// The message of a value that does not convert, for the host side.
inline Error conversion_error(kor_State *L, int idx, const char *what, const char *expected) {
  return Error(KOR_ERRRUN, std::string(what) + ": " + expected + " expected, got " +
                               kor_typename(L, kor_type(L, idx)));
}

// The value at idx converted to P, or kor::Error naming what.
template <class P> P read(kor_State *L, int idx, const char *what) {
  if (!Conv<P>::is(L, idx)) {
    if constexpr (requires { Conv<P>::mismatch(L, idx); })
      throw Error(KOR_ERRRUN, std::string(what) + ": " + Conv<P>::mismatch(L, idx));
    throw conversion_error(L, idx, what, Conv<P>::name);
  }
  return Conv<P>::get(L, idx);
}

template <class R> struct Results {
  static constexpr int count = 1;
  static R read(kor_State *L, int first) { return detail::read<R>(L, first, "result"); }
};
template <> struct Results<void> {
  static constexpr int count = 0;
  static void read(kor_State *, int) {}
};
template <class... T> struct Results<std::tuple<T...>> {
  static constexpr int count = sizeof...(T);
  static std::tuple<T...> read(kor_State *L, int first) {
    return read(L, first, std::index_sequence_for<T...>{});
  }
  template <size_t... I>
  static std::tuple<T...> read(kor_State *L, int first, std::index_sequence<I...>) {
    // Braced: the results are read in order.
    return std::tuple<T...>{detail::read<T>(L, first + static_cast<int>(I), "result")...};
  }
};

template <class... A> void push_all([[maybe_unused]] kor_State *L, A &&...args) {
  (Type<std::decay_t<A>>::push(L, std::forward<A>(args)), ...);
}

// Calls the function on top of L's stack with args and converts its results
// to R. Throws kor::Error with the traceback when the call fails.
template <class R, class... A> R call_top(kor_State *L, A &&...args) {
  constexpr int nargs = static_cast<int>(sizeof...(A));
  constexpr int nres = Results<R>::count;
  needstack(L, nres + 2);
  int base = kor_gettop(L) - 1;
  StackGuard g{L, base};
  if constexpr ((QuietPush<A> && ...)) {
    needstack(L, nargs);
    push_all(L, std::forward<A>(args)...);
  } else {
    protect(L, 0, nargs, [&](kor_State *Lp) {
      korL_checkstack(Lp, nargs, "too many arguments");
      push_all(Lp, std::forward<A>(args)...);
      return nargs;
    });
  }
  kor_pushcfunction(L, msghandler);
  kor_insert(L, base + 1);
  int status = kor_pcall(L, nargs, nres, base + 1);
  if (status != KOR_OK) throw pop_error(L, status);
  return Results<R>::read(L, base + 2);
}
} // namespace detail

template <class T> T Ref::as() const {
  if (L_ == nullptr) throw Error(KOR_ERRRUN, "empty reference");
  detail::needstack(L_, 1);
  push(L_);
  detail::StackGuard g{L_, kor_gettop(L_) - 1};
  return detail::read<T>(L_, -1, "value");
}

template <> struct Type<Ref> {
  static constexpr const char *name = "value";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, const Ref &r) { r.push(L); }
  static bool is(kor_State *, int) { return true; }
  static Ref get(kor_State *L, int idx) { return Ref(L, idx); }
  static void check(kor_State *, int) {}
};

// A function value: called with any arguments, the results converted to R.
class Function : public Ref {
public:
  Function() = default;
  Function(kor_State *L, int idx) : Ref(L, idx) {}
  // R is void, one type, or std::tuple of several. Throws kor::Error.
  template <class R = void, class... A> R call(A &&...args) const {
    kor_State *L = state();
    if (L == nullptr) throw Error(KOR_ERRRUN, "call of an empty kor::Function");
    detail::needstack(L, 1);
    push(L);
    return detail::call_top<R>(L, std::forward<A>(args)...);
  }
  // Calls with the first result kept as a Ref; call<R> converts.
  template <class R = Ref, class... A> R operator()(A &&...args) const {
    return call<R>(std::forward<A>(args)...);
  }
};

template <> struct Type<Function> {
  static constexpr const char *name = "function";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, const Function &f) { f.push(L); }
  static bool is(kor_State *L, int idx) { return kor_isfunction(L, idx); }
  static Function get(kor_State *L, int idx) { return Function(L, idx); }
  static void check(kor_State *L, int arg) { korL_checktype(L, arg, KOR_TFUNCTION); }
};

// A table value. Indexing honours metamethods (__index, __newindex, __len).
class Table : public Ref {
public:
  Table() = default;
  Table(kor_State *L, int idx) : Ref(L, idx) {}

  template <class T, class K> T get(const K &key) const {
    kor_State *L = state();
    int top = kor_gettop(L);
    detail::StackGuard g{L, top};
    detail::protect(L, 0, 1, [&](kor_State *Lp) {
      push(Lp);
      Type<std::decay_t<K>>::push(Lp, key);
      kor_gettable(Lp, -2);
      kor_remove(Lp, -2);
      return 1;
    });
    return detail::read<T>(L, -1, "field");
  }
  template <class K, class V> void set(const K &key, V &&value) const {
    detail::protect(state(), 0, 0, [&](kor_State *Lp) {
      push(Lp);
      Type<std::decay_t<K>>::push(Lp, key);
      Type<std::decay_t<V>>::push(Lp, std::forward<V>(value));
      kor_settable(Lp, -3);
      return 0;
    });
  }
  // The length, as the # operator gives it.
  kor_Integer size() const {
    kor_Integer n = 0;
    detail::protect(state(), 0, 0, [&](kor_State *Lp) {
      push(Lp);
      n = korL_len(Lp, -1);
      return 0;
    });
    return n;
  }

  // t[key] = value, t[key].get<T>(), t[key](args...) for a field. An Entry
  // refers to its Table: use it within the expression.
  template <class K> class Entry {
  public:
    Entry(const Table &t, K key) : t_(t), key_(std::move(key)) {}
    template <class V> Entry &operator=(V &&value) {
      t_.set(key_, std::forward<V>(value));
      return *this;
    }
    template <class T> T get() const { return t_.get<T>(key_); }
    template <class R = Ref, class... A> R operator()(A &&...args) const {
      return t_.get<Function>(key_).template call<R>(std::forward<A>(args)...);
    }

  private:
    const Table &t_;
    K key_;
  };
  template <class K> Entry<std::decay_t<K>> operator[](K &&key) const {
    return Entry<std::decay_t<K>>(*this, std::forward<K>(key));
  }
  Entry<std::string> operator[](const char *key) const { return Entry<std::string>(*this, key); }
};

template <> struct Type<Table> {
  static constexpr const char *name = "table";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, const Table &t) { t.push(L); }
  static bool is(kor_State *L, int idx) { return kor_istable(L, idx); }
  static Table get(kor_State *L, int idx) { return Table(L, idx); }
  static void check(kor_State *L, int arg) { korL_checktype(L, arg, KOR_TTABLE); }
};

// Pushes v onto L's stack, for hosts that mix kor.hpp with the C API.
// Throws kor::Error (memory).
template <class V> void push(kor_State *L, V &&v) {
  detail::needstack(L, 1);
  detail::protect(L, 0, 1, [&](kor_State *Lp) {
    Type<std::decay_t<V>>::push(Lp, std::forward<V>(v));
    return 1;
  });
}
// The value at idx of L's stack as T; the stack is left as it is.
// Throws kor::Error when the value does not convert.
template <class T> T get(kor_State *L, int idx) { return detail::read<T>(L, idx, "value"); }

// ---- C++ callables in Kor -------------------------------------------------------

namespace detail {

template <class F, class R, class Args> struct Call;
template <class F, class R, class... A> struct Call<F, R, std::tuple<A...>> {
  static constexpr int nargs = static_cast<int>(sizeof...(A));

  // The C function of the callable; the Box of F is its upvalue. Checks may
  // raise here: no C++ object exists in this frame or above it.
  static int entry(kor_State *L) {
    check(L, std::index_sequence_for<A...>{});
    int n = invoke(L, std::index_sequence_for<A...>{});
    if (n < 0) return kor_error(L);
    return n;
  }

  template <size_t... I>
  static void check([[maybe_unused]] kor_State *L, std::index_sequence<I...>) {
    (Conv<A>::check(L, static_cast<int>(I) + 1), ...);
  }

  // Every C++ object of the call lives and dies in here. Returns the number of
  // results pushed, or -1 with the error message on top of the stack.
  template <size_t... I> static int invoke(kor_State *L, std::index_sequence<I...>) noexcept {
    try {
      Box *b = tobox(L, kor_upvalueindex(1));
      if (b->obj == nullptr) throw std::logic_error("call of a destroyed C++ function");
      F &f = *static_cast<F *>(b->obj);
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, Conv<A>::get(L, static_cast<int>(I) + 1)...);
        return 0;
      } else {
        // The arguments convert in any order: each reads its own slot.
        R r = std::invoke(f, Conv<A>::get(L, static_cast<int>(I) + 1)...);
        // A value result moves into Kor; a reference result is copied.
        return push_results(L, std::forward<R>(r));
      }
    } catch (const Error &e) {
      // An error from Kor called back: its message, the traceback goes with
      // the outer error.
      push_message(L, e.message().data(), e.message().size());
    } catch (const std::exception &e) {
      push_message(L, e.what(), std::strlen(e.what()));
    } catch (...) {
      static constexpr char unknown[] = "unknown C++ exception";
      push_message(L, unknown, sizeof unknown - 1);
    }
    return -1;
  }

  template <class T> static int push_results(kor_State *L, T &&r) {
    // The C function has KOR_MINSTACK free slots, enough for one value.
    if constexpr (QuietPush<T>) {
      Type<std::decay_t<T>>::push(L, std::forward<T>(r));
    } else {
      protect(L, 0, 1, [&](kor_State *Lp) {
        Type<std::decay_t<T>>::push(Lp, std::forward<T>(r));
        return 1;
      });
    }
    return 1;
  }
  template <class... T> static int push_results(kor_State *L, std::tuple<T...> &&r) {
    constexpr int n = static_cast<int>(sizeof...(T));
    if constexpr ((QuietPush<T> && ...)) {
      if (kor_checkstack(L, n)) {
        std::apply([&](auto &...e) { (Type<std::decay_t<decltype(e)>>::push(L, e), ...); }, r);
        return n;
      }
    }
    protect(L, 0, n, [&](kor_State *Lp) {
      korL_checkstack(Lp, n, "too many results");
      std::apply(
          [&](auto &...e) { (Type<std::decay_t<decltype(e)>>::push(Lp, std::move(e)), ...); }, r);
      return n;
    });
    return n;
  }
};

template <class F>
using CallOf = Call<F, typename CallableSignature<F>::result, typename CallableSignature<F>::args>;

} // namespace detail

// Any callable: a function pointer, a lambda (captures included), a
// std::function, a member function pointer (its object comes first, as a
// kor::Class userdata) or another function object with one call operator.
// The callable is moved into a userdata whose __gc destroys it.
template <detail::Callable F> struct Type<F> {
  static constexpr const char *name = "function";
  template <class U> static void push(kor_State *L, U &&f) {
    detail::push_callable_mt(L);
    detail::emplace<F>(L, std::forward<U>(f));
    kor_pushcclosure(L, &detail::CallOf<F>::entry, 1);
  }
};

// A std::function is pushed as any callable, and read from a Kor function:
// calling it calls the function (throwing kor::Error); it holds a reference,
// so it must not outlive the State.
template <class R, class... A> struct Type<std::function<R(A...)>> {
  static constexpr const char *name = "function";
  template <class U> static void push(kor_State *L, U &&f) {
    detail::push_callable_mt(L);
    detail::emplace<std::function<R(A...)>>(L, std::forward<U>(f));
    kor_pushcclosure(L, &detail::CallOf<std::function<R(A...)>>::entry, 1);
  }
  static bool is(kor_State *L, int idx) { return kor_isfunction(L, idx); }
  static std::function<R(A...)> get(kor_State *L, int idx) {
    return
        [fn = Function(L, idx)](A... a) -> R { return fn.template call<R>(std::forward<A>(a)...); };
  }
  static void check(kor_State *L, int arg) { korL_checktype(L, arg, KOR_TFUNCTION); }
};

template <class T, class Tuple> struct Type<detail::InPlace<T, Tuple>> {
  static void push(kor_State *L, detail::InPlace<T, Tuple> &&p) {
    detail::push_class_mt<T>(L);
    std::apply([&](auto &&...a) { detail::emplace<T>(L, std::forward<decltype(a)>(a)...); },
               std::move(p.args));
  }
};

// A member function bound to its object, as a callable: the object must
// outlive every call from Kor.
template <class C, class R, class... A> auto method(C *obj, R (C::*m)(A...)) {
  return [obj, m](A... a) -> R { return (obj->*m)(std::forward<A>(a)...); };
}
template <class C, class R, class... A> auto method(const C *obj, R (C::*m)(A...) const) {
  return [obj, m](A... a) -> R { return (obj->*m)(std::forward<A>(a)...); };
}

// ---- the universe -----------------------------------------------------------------

class State {
public:
  // A new universe with the standard libraries. Throws kor::Error (memory).
  State() : State(korL_newstate(), true) {}
  // A new universe on the allocator f (see kor_newstate), with the standard
  // libraries.
  State(kor_Alloc f, void *ud) : State(kor_newstate(f, ud), true) {}
  // A handle on a universe owned elsewhere: it is not closed.
  static State from(kor_State *L) { return State(L, false); }

  State(const State &) = delete;
  State &operator=(const State &) = delete;
  State(State &&o) noexcept : L_(std::exchange(o.L_, nullptr)), owned_(o.owned_) {}
  State &operator=(State &&o) noexcept {
    if (this != &o) {
      close();
      L_ = std::exchange(o.L_, nullptr);
      owned_ = o.owned_;
    }
    return *this;
  }
  ~State() { close(); }

  kor_State *get() const noexcept { return L_; }
  operator kor_State *() const noexcept { return L_; }

  // Compiles and runs code; chunkname as for kor_load ("=name", "@file").
  // Throws kor::Error: KOR_ERRSYNTAX for a compile error, the run's status
  // with the traceback for a runtime error.
  void run(std::string_view code, std::string_view chunkname = "=run") {
    std::string name(chunkname);
    int base = kor_gettop(L_);
    detail::StackGuard g{L_, base};
    int status = korL_loadbufferx(L_, code.data(), code.size(), name.c_str(), nullptr);
    if (status != KOR_OK) throw detail::pop_error(L_, status);
    detail::call_top<void>(L_);
  }
  // Runs the file at path. Throws kor::Error (KOR_ERRFILE when it cannot be
  // read).
  void runfile(const std::string &path) {
    int base = kor_gettop(L_);
    detail::StackGuard g{L_, base};
    int status = korL_loadfilex(L_, path.c_str(), nullptr);
    if (status != KOR_OK) throw detail::pop_error(L_, status);
    detail::call_top<void>(L_);
  }

  template <class V> void set(std::string_view name, V &&value) {
    std::string n(name);
    detail::protect(L_, 0, 0, [&](kor_State *Lp) {
      Type<std::decay_t<V>>::push(Lp, std::forward<V>(value));
      kor_setglobal(Lp, n.c_str());
      return 0;
    });
  }
  // The global converted to T. Throws kor::Error when it does not convert.
  template <class T> T get(std::string_view name) {
    std::string n(name);
    int base = kor_gettop(L_);
    detail::StackGuard g{L_, base};
    detail::protect(L_, 0, 1, [&](kor_State *Lp) {
      kor_getglobal(Lp, n.c_str());
      return 1;
    });
    return detail::read<T>(L_, -1, ("global '" + n + "'").c_str());
  }
  // Calls the global function name; R as for Function::call.
  template <class R = void, class... A> R call(std::string_view name, A &&...args) {
    std::string n(name);
    int base = kor_gettop(L_);
    detail::StackGuard g{L_, base};
    detail::protect(L_, 0, 1, [&](kor_State *Lp) {
      kor_getglobal(Lp, n.c_str());
      return 1;
    });
    return detail::call_top<R>(L_, std::forward<A>(args)...);
  }

  Table globals() const {
    detail::needstack(L_, 1);
    kor_pushglobaltable(L_);
    detail::StackGuard g{L_, kor_gettop(L_) - 1};
    return Table(L_, -1);
  }
  Table newtable() const {
    detail::StackGuard g{L_, kor_gettop(L_)};
    detail::protect(L_, 0, 1, [](kor_State *Lp) {
      kor_newtable(Lp);
      return 1;
    });
    return Table(L_, -1);
  }
  // A full collection; finalizers run. Throws kor::Error when one fails.
  void collect() {
    detail::protect(L_, 0, 0, [](kor_State *Lp) {
      kor_gc(Lp, KOR_GCCOLLECT, 0);
      return 0;
    });
  }

private:
  State(kor_State *L, bool owned) : L_(L), owned_(owned) {
    if (L_ == nullptr) throw Error(KOR_ERRMEM, "cannot create a state: not enough memory");
    if (!owned_) return;
    kor_atpanic(L_, &panic);
    try {
      detail::protect(L_, 0, 0, [](kor_State *Lp) {
        korL_openlibs(Lp);
        return 0;
      });
    } catch (...) {
      kor_close(L_);
      throw;
    }
  }
  // Reached only by an error outside every protected call, which the rules
  // above leave to memory errors of a host's own raw C API calls.
  static int panic(kor_State *L) {
    std::fprintf(stderr, "PANIC: unprotected error in call to Kor API (%s)\n",
                 kor_type(L, -1) == KOR_TSTRING ? kor_tostring(L, -1) : "?");
    return 0;
  }
  void close() noexcept {
    if (L_ != nullptr && owned_) kor_close(L_);
    L_ = nullptr;
  }

  kor_State *L_ = nullptr;
  bool owned_ = false;
};

// ---- C++ types as userdata -------------------------------------------------------

// Gives T a metatable named name: methods, properties (read through __index,
// written through __newindex), metamethods, and __gc, which runs ~T once when
// the userdata is collected or the universe closes. Objects get there by
// kor::newuserdata, a constructor function, or by pushing a T by value.
template <class T> class Class {
public:
  Class(State &s, std::string name) : L_(s.get()) {
    detail::protect(L_, 0, 0, [&](kor_State *Lp) {
      kor_rawgetp(Lp, KOR_REGISTRYINDEX, &detail::TypeKey<T>::key);
      if (kor_istable(Lp, -1)) return 0; // registered already: add to it
      kor_pop(Lp, 1);
      if (!korL_newmetatable(Lp, name.c_str()))
        korL_error(Lp, "metatable name '%s' is taken", name.c_str());
      kor_pushvalue(Lp, -1);
      kor_rawsetp(Lp, KOR_REGISTRYINDEX, &detail::TypeKey<T>::key);
      kor_pushstring(Lp, name.c_str());
      kor_setfield(Lp, -2, "__name");
      kor_pushcfunction(Lp, detail::box_gc);
      kor_setfield(Lp, -2, "__gc");
      for (const char *part : {"__methods", "__getters", "__setters"}) {
        kor_newtable(Lp);
        kor_setfield(Lp, -2, part);
      }
      kor_getfield(Lp, -1, "__methods");
      kor_getfield(Lp, -2, "__getters");
      kor_pushcclosure(Lp, index, 2);
      kor_setfield(Lp, -2, "__index");
      kor_getfield(Lp, -1, "__setters");
      kor_pushstring(Lp, name.c_str());
      kor_pushcclosure(Lp, newindex, 2);
      kor_setfield(Lp, -2, "__newindex");
      return 0;
    });
  }

  // obj:name(...): f takes the object first (T& or const T&), as a member
  // function pointer does.
  template <class F> Class &method(const char *name, F &&f) {
    return add("__methods", name, std::forward<F>(f));
  }
  // A metamethod such as "__tostring", "__eq", "__add" or "__call".
  template <class F> Class &meta(const char *event, F &&f) {
    add(nullptr, event, std::forward<F>(f));
    return *this;
  }
  // A data member, read and written as obj.name.
  template <class M> Class &property(const char *name, M T::*member) {
    add("__getters", name, [member](const T &o) -> M { return o.*member; });
    return add("__setters", name, [member](T &o, M v) { o.*member = std::move(v); });
  }
  // A property through a getter (taking const T&), and a setter (T&, value).
  template <class G> Class &property(const char *name, G &&getter) {
    return add("__getters", name, std::forward<G>(getter));
  }
  template <class G, class S> Class &property(const char *name, G &&getter, S &&setter) {
    add("__getters", name, std::forward<G>(getter));
    return add("__setters", name, std::forward<S>(setter));
  }
  // The global function name(A...), building a T in place.
  template <class... A> Class &constructor(const char *name) {
    auto make = [](A... a) {
      return detail::InPlace<T, std::tuple<A...>>{std::tuple<A...>(std::forward<A>(a)...)};
    };
    std::string n(name);
    detail::protect(L_, 0, 0, [&](kor_State *Lp) {
      Type<decltype(make)>::push(Lp, std::move(make));
      kor_setglobal(Lp, n.c_str());
      return 0;
    });
    return *this;
  }

private:
  template <class F> Class &add(const char *part, const char *name, F &&f) {
    detail::protect(L_, 0, 0, [&](kor_State *Lp) {
      kor_rawgetp(Lp, KOR_REGISTRYINDEX, &detail::TypeKey<T>::key);
      if (part != nullptr) kor_getfield(Lp, -1, part);
      Type<std::decay_t<F>>::push(Lp, std::forward<F>(f));
      kor_setfield(Lp, -2, name);
      return 0;
    });
    return *this;
  }

  // __index: a method, else a property's getter called with the object.
  static int index(kor_State *L) {
    kor_pushvalue(L, 2);
    kor_rawget(L, kor_upvalueindex(1));
    if (!kor_isnil(L, -1)) return 1;
    kor_pushvalue(L, 2);
    kor_rawget(L, kor_upvalueindex(2));
    if (kor_isnil(L, -1)) return 1;
    kor_pushvalue(L, 1);
    kor_call(L, 1, 1);
    return 1;
  }
  // __newindex: a property's setter; any other field is an error.
  static int newindex(kor_State *L) {
    kor_pushvalue(L, 2);
    kor_rawget(L, kor_upvalueindex(1));
    if (kor_isnil(L, -1)) {
      const char *field = kor_type(L, 2) == KOR_TSTRING ? kor_tostring(L, 2) : "?";
      return korL_error(L, "cannot set field '%s' of %s", field,
                        kor_tostring(L, kor_upvalueindex(2)));
    }
    kor_pushvalue(L, 1);
    kor_pushvalue(L, 3);
    kor_call(L, 2, 0);
    return 0;
  }

  kor_State *L_;
};

// A kor::Class<T> object built in a new userdata: the handle keeps it alive
// and reaches the object.
template <class T> class Userdata : public Ref {
public:
  Userdata(kor_State *L, int idx, T *obj) : Ref(L, idx), obj_(obj) {}
  T &operator*() const { return *obj_; }
  T *operator->() const { return obj_; }
  T *get() const { return obj_; }

private:
  T *obj_;
};

template <class T> struct Type<Userdata<T>> {
  static constexpr const char *name = "userdata";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, const Userdata<T> &u) { u.push(L); }
};

// Constructs a T from args in place in a new userdata of T's kor::Class.
// Throws kor::Error (memory, T not registered) or what the constructor throws.
template <class T, class... A> Userdata<T> newuserdata(State &s, A &&...args) {
  kor_State *L = s.get();
  T *obj = nullptr;
  detail::StackGuard g{L, kor_gettop(L)};
  detail::protect(L, 0, 1, [&](kor_State *Lp) {
    detail::push_class_mt<T>(Lp);
    obj = detail::emplace<T>(Lp, std::forward<A>(args)...);
    return 1;
  });
  return Userdata<T>(L, -1, obj);
}

// ---- coroutines ---------------------------------------------------------------------

// A coroutine running a function, resumed from C++.
class Thread : public Ref {
public:
  // suspended: not started or yielded; running: running or resuming another
  // coroutine; dead: returned or failed.
  enum class Status { suspended, running, dead };

  // The coroutine at idx of L (one made by coroutine.create, say).
  Thread(kor_State *L, int idx) : Ref(L, idx), co_(kor_tothread(L, idx)) {}
  Thread(State &s, const Function &f) {
    kor_State *L = s.get();
    kor_State *co = nullptr;
    detail::StackGuard g{L, kor_gettop(L)};
    detail::protect(L, 0, 1, [&](kor_State *Lp) {
      co = kor_newthread(Lp);
      f.push(Lp);
      kor_xmove(Lp, co, 1);
      return 1;
    });
    static_cast<Ref &>(*this) = Ref(L, -1);
    co_ = co;
  }

  kor_State *get() const noexcept { return co_; }

  Status status() const {
    switch (kor_status(co_)) {
    case KOR_YIELD:
      return Status::suspended;
    case KOR_OK: {
      kor_Debug ar;
      if (kor_getstack(co_, 0, &ar)) return Status::running;
      return kor_gettop(co_) == 0 ? Status::dead : Status::suspended;
    }
    default:
      return Status::dead;
    }
  }

  // Resumes with args; the values yielded (or returned at the end) converted
  // to R. Throws kor::Error with the coroutine's traceback when it fails, and
  // when it is not suspended.
  template <class R = void, class... A> R resume(A &&...args) {
    constexpr int nargs = static_cast<int>(sizeof...(A));
    if (status() != Status::suspended)
      throw Error(KOR_ERRRUN, status() == Status::dead ? "cannot resume dead coroutine"
                                                       : "cannot resume non-suspended coroutine");
    kor_State *L = state();
    int base = kor_gettop(L);
    detail::StackGuard g{L, base};
    detail::protect(L, 0, nargs, [&](kor_State *Lp) {
      korL_checkstack(Lp, nargs, "too many arguments");
      detail::push_all(Lp, std::forward<A>(args)...);
      return nargs;
    });
    if (!kor_checkstack(co_, nargs)) throw Error(KOR_ERRERR, "stack overflow");
    kor_xmove(L, co_, nargs);
    int status = kor_resume(co_, L, nargs);
    if (status == KOR_OK || status == KOR_YIELD) {
      int n = kor_gettop(co_);
      detail::needstack(L, n + 1);
      kor_xmove(co_, L, n);
      return detail::Results<R>::read(L, base + 1);
    }
    std::string msg = detail::text_of(co_, -1);
    kor_pop(co_, 1);
    detail::protect(L, 0, 1, [&](kor_State *Lp) {
      korL_traceback(Lp, co_, msg.c_str(), 0);
      return 1;
    });
    throw detail::pop_error(L, status);
  }

private:
  kor_State *co_ = nullptr;
};

template <> struct Type<Thread> {
  static constexpr const char *name = "thread";
  static constexpr bool quiet_push = true;
  static void push(kor_State *L, const Thread &t) { t.push(L); }
  static bool is(kor_State *L, int idx) { return kor_isthread(L, idx); }
  static Thread get(kor_State *L, int idx) { return Thread(L, idx); }
  static void check(kor_State *L, int arg) { korL_checktype(L, arg, KOR_TTHREAD); }
};

} // namespace kor

#endif
