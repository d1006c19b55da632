#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/error_message.h"
#include "common/system.h"
#include "common/terminal_text.h"
#include "discprobe/identifier.h"

namespace {

struct file_closer {
  // Nothing was written, so closing has nothing to report.
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Reads the identifier at the start of the image at path into head. Returns false, having written
// the error message, when the image cannot be opened or read.
bool read_identifier(const std::string& path, std::string& head) {
  // Untranslated, so that a carriage return or a Ctrl-Z byte reaches the comparison as it is.
  file_handle image(open_for_reading(path));
  // Unbuffered, so that exactly the identifier's bytes are read: what follows them in a pipe or
  // on a device is left to whoever reads next.
  if (image && std::setvbuf(image.get(), nullptr, _IONBF, 0) != 0) image.reset();
  char buffer[identifier_length];
  // fread keeps reading a pipe until it has the bytes or the stream ends. A read error (such as
  // the one for a directory, which POSIX systems let fopen open) counts as not being able to open
  // the image rather than as an unrecognised one.
  const std::size_t got = image ? std::fread(buffer, 1, sizeof buffer, image.get()) : 0;
  if (!image || std::ferror(image.get())) {
    write_error("error:cannot open " + shown(path, stderr));
    return false;
  }
  head.assign(buffer, got);
  return true;
}

// The whole run: check the argument, read the identifier, classify it. Returns the exit status.
int discprobe(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    write_error("error: no argument");
    return status_unrecognised;
  }
  std::string head;
  if (!read_identifier(arguments[0], head)) return status_cannot_open;
  return classify_identifier(head);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  const int status = discprobe(arguments);
  // The status says it all to a script; a person who dropped an image on the program reads it.
  keep_console_open_to_be_read(arguments.empty() ? "" : status_in_words(status));
  return status;
}
