#pragma once

#include <memory>
#include <string>
#include <vector>

// An open directory in which entries are listed, looked at and created, by names relative to it.
// Defined by each system's file.
struct open_directory;

struct directory_closer {
  void operator()(open_directory* dir) const;
};
using directory_handle = std::unique_ptr<open_directory, directory_closer>;

// Opens the directory at path as given (relative to the working directory, which stays as it
// is). Returns null when path cannot be opened as a directory.
directory_handle open_directory_at(const std::string& path);

// Appends the name of every entry of dir except "." and ".." to names, in the order the system
// gives them. Returns false when the directory cannot be read to its end.
bool read_entry_names(open_directory& dir, std::vector<std::string>& names);

enum class copy_outcome {
  copied,         // target now holds a whole copy of source
  target_exists,  // an entry named target appeared meanwhile; it is left as it is
  failed,         // nothing named target was made
};

// Copies the regular file source of dir (or the regular file a link named source leads to) into a
// new entry target of dir, with source's permission bits. target is either absent or a whole
// copy, even if the process dies mid-copy, and an existing entry target is never replaced nor
// written through. Anything but a regular file fails, without being read.
copy_outcome copy_file(open_directory& dir, const std::string& source, const std::string& target);
