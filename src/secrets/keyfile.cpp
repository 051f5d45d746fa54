/*
 * Writes secret files with mode 0600 and reads a private key text back. CreateSecretFile, which
 * WritePrivateKey goes through, claims a name that must not exist yet; ReplaceOwnerOnlyFile fills
 * a temporary sibling and renames it over the target. Both keep the first errno in err and go on
 * writing only while it is 0, so a single exit removes the unfinished file and reports the cause.
 */
#include "secrets/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "secrets/codec.h"

namespace vesk::secrets {

Status CreateSecretFile(const std::string& path, std::string_view bytes) {
  // With O_CREAT, O_EXCL makes the existence test and the creation one step, so two processes
  // cannot both claim the name, and a symbolic link at path is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(errorf("{} already exists; not overwriting it", path));
    return fail(errorf("cannot create {}: {}", path, std::strerror(errno)));
  }
  // The mode given to open is narrowed by the umask, never widened; make it exactly 0600.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // A write may take fewer bytes than asked, so done marks where the next one starts: if 60 of 100
  // bytes go out, the next call sends 40 from offset 60.
  for (std::size_t done = 0; err == 0 && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, but a close error counts only when nothing
  // failed earlier, so the message names the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(errorf("cannot write {}: {}", path, std::strerror(err)));
  }
  return {};
}

namespace {

// Writes all of bytes to fd, then flushes it to the disk; the errno of the first failure, or 0.
int writeAll(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Status ReplaceOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  // For "keys/op" the template is "keys/.op.XXXXXX", and for a bare "op" it is "./.op.XXXXXX".
  // mkostemp replaces the X's in place, so temp then holds the real name.
  std::string temp =
      ((dir.empty() ? std::filesystem::path(".") : dir) / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return fail(errorf("cannot write {}: {}", path, std::strerror(errno)));
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename comes only after the bytes were flushed and the file closed without error; anyone
  // opening path finds either the old content or the whole new one.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(errorf("cannot write {}: {}", path, std::strerror(err)));
  }
  return {};
}

Status WritePrivateKey(const std::string& path, std::string_view privateKey) {
  std::string text(privateKey);
  Wiped wipeText(text);
  text += '\n';
  return CreateSecretFile(path, text);
}

Result<std::string> readPrivateKey(const std::string& path) {
  if (path.empty()) {
    return fail("--key <file> names the operator's private key, written by `operator key make`");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("cannot read {}: {}", path, std::strerror(errno)));
  std::string content;
  Wiped wipeContent(content);
  content.reserve(8192);  // a key text fits, so no copy of it is left behind by a regrowth
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      wipe(buf, sizeof buf);
      return fail(errorf("cannot read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  wipe(buf, sizeof buf);
  // key is a separate string, so wiping content on return leaves the result intact.
  std::string key(trimSpace(content));
  return key;
}

}  // namespace vesk::secrets
