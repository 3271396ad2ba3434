/*
 * Lexical path helpers that work on strings only; absPath is the only one that asks the system
 * anything, and it asks just for the working directory. sanitizePath turns a peer's path into a
 * relative path with no "." or ".." elements. cleanPath, relPath, parentDir and baseName reshape
 * paths, and isStrictlyBelow compares cleaned paths element by element. Every split goes through
 * splitElements, so repeated, leading or trailing slashes never yield empty elements.
 */
#include "transfer/sanitize.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zl::transfer {
namespace {

// Each piece is a view into `path`, so the caller's string must outlive the result. Example:
// "/a//b/" gives {"a", "b"}.
std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The loop runs while pos <= size, so the piece after the last slash is still read. After it,
  // pos becomes size + 1 and the loop ends.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

std::string sanitizeWindowsPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string sanitizePath(std::string_view path) {
  std::string cleaned = sanitizeWindowsPath(path);
  std::string out;
  for (std::string_view el : splitElements(cleaned)) {
    // ".." is dropped, not resolved, so "a/../../b" becomes "a/b" and no element can climb above
    // the directory the result is joined to.
    if (el == "." || el == "..") continue;
    if (!out.empty()) out += '/';
    out.append(el);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> stack;
  for (std::string_view el : splitElements(path)) {
    if (el == ".") continue;
    if (el == "..") {
      // A ".." pops the previous real element. With nothing to pop, a relative path keeps it
      // ("../a" stays "../a") and a rooted path drops it ("/.." becomes "/").
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(el);
      }
      continue;
    }
    stack.push_back(el);
  }
  // Example: "/a/./b/../c" leaves the stack {a, c} and gives "/a/c". "a/.." empties the stack and
  // gives ".".
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out.append(stack[i]);
  }
  return out.empty() ? "." : out;
}

std::string absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd;
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles from 4096 until
  // the name fits. Any other failure cleans `path` as if it hung off "/".
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return cleanPath(std::string("/") + std::string(path));
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return cleanPath(cwd + "/" + std::string(path));
}

std::string relPath(std::string_view base, std::string_view target) {
  auto b = splitElements(base);
  auto t = splitElements(target);
  // Counts the leading elements both paths share. Example: base "/t/empty" and target
  // "/t/other/deep" share one element, which gives "../other/deep".
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(t[i]);
  }
  return out.empty() ? "." : out;
}

std::string parentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at position 0 means the parent is the root: "/a" gives "/".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool isStrictlyBelow(std::string_view root, std::string_view target) {
  const std::string rootClean = cleanPath(root);
  const std::string targetClean = cleanPath(target);
  auto r = splitElements(rootClean);
  auto t = splitElements(targetClean);
  // Target needs more elements than root, so equal paths are false. "/out" against "/outer/a" then
  // fails at the first element, "out" against "outer".
  if (t.size() <= r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != t[i]) return false;
  }
  return true;
}

}  // namespace zl::transfer
