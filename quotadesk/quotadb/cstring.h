#pragma once
// CString: the small UTF-16 string the quota programs use for window texts, connect
// strings and SQL. Built from a C string it stops at the first NUL.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::quotadb {

class CString {
 public:
  CString() = default;
  CString(const char16_t* text) : text_(text ? text : u"") {}  // NOLINT: as the class library's
  explicit CString(std::u16string_view text) : text_(text) {}

  // printf-style formatting; %s takes a wide text, %S a narrow one (ANSI code page).
  // A format the routine rejects raises kivo::daylog::FormatError.
  void Format(const char16_t* format, ...);
  void AppendFormat(const char16_t* format, ...);

  const char16_t* GetString() const { return text_.c_str(); }
  operator const char16_t*() const { return text_.c_str(); }  // NOLINT
  const std::u16string& str() const { return text_; }
  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }

  // Replaces every occurrence of `from` by `to`; returns how many were replaced.
  int Replace(std::u16string_view from, std::u16string_view to);
  // Index of the first `what` at or after `start`, or -1.
  int Find(std::u16string_view what, int start = 0) const;
  CString Left(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;

  CString& operator+=(const CString& other) { text_ += other.text_; return *this; }
  CString& operator+=(const char16_t* other) { text_ += other ? other : u""; return *this; }
  CString& operator+=(char16_t c) { text_ += c; return *this; }
  friend CString operator+(CString a, const CString& b) { return a += b; }
  friend CString operator+(CString a, const char16_t* b) { return a += b; }
  friend bool operator==(const CString& a, const CString& b) { return a.text_ == b.text_; }

 private:
  std::u16string text_;
};

}  // namespace kivo::quotadb
