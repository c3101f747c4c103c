// Read-only file trees embedded into the program at build time (see
// cmake/embed.cmake). A tree is a sorted table of files whose bytes live in the
// program image; directories exist only as the prefixes of file names.
// Paths are relative, "/"-separated and clean: no leading or trailing "/", no
// empty, "." or ".." element ("." alone names the root).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nq::embed {

struct File {
  std::string_view name;
  std::string_view data;
};

// Whether `path` is a clean relative path as above.
bool ValidPath(std::string_view path);

class Tree {
 public:
  Tree() = default;
  // `files`: sorted by name, alive for the life of the program.
  Tree(const File* files, std::size_t n) : files_(files), n_(n) {}

  // The bytes of the file at `path`; nothing when the path is not valid, names
  // a directory or nothing at all.
  std::optional<std::string_view> ReadFile(std::string_view path) const;

  struct Entry {
    std::string name;
    bool dir = false;
  };
  // The entries of the directory at `path` ("." or "" for the root), in name
  // order; nothing when there is no such directory.
  std::optional<std::vector<Entry>> ReadDir(std::string_view path) const;

  // The tree below the directory `dir`; empty when there is none.
  Tree Sub(std::string_view dir) const;

 private:
  // The full name of `path` below the prefix, or nothing when not valid.
  std::optional<std::string> Full(std::string_view path) const;

  const File* files_ = nullptr;
  std::size_t n_ = 0;
  std::string prefix_;  // "" or "dir/"
};

// Whether the front-end export `root` holds anything besides the placeholder
// ".gitkeep" a build without a front end carries.
bool HasFrontend(const Tree& root);

}  // namespace nq::embed
