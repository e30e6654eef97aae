#include "platform/library_image.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {

std::expected<void*, std::string> load_from(int file, std::span<const std::byte> image, const char* entry) {
  for (std::size_t written = 0; written < image.size();) {
    const ssize_t n = ::write(file, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  // Named through this process's id rather than /proc/self, so that a symbolizer
  // the sanitizers or a debugger start can read the library through the same path.
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : "dlopen"));
  }
  void* symbol = ::dlsym(library, entry);
  if (symbol == nullptr) return std::unexpected(std::string("dlsym: ") + entry);
  return symbol;
}

}  // namespace

std::expected<void*, std::string> load_library_image(std::span<const std::byte> image, const char* name,
                                                     const char* entry) {
  // An anonymous memory file rather than a file on disk: nothing is left behind
  // after a crash, and nobody else can swap the bytes between writing and loading.
  const int file = ::memfd_create(name, MFD_CLOEXEC);
  if (file < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  auto loaded = load_from(file, image, entry);
  // A loaded library is never unloaded, and its descriptor stays open with it so
  // that its path stays readable for those symbolizers.
  if (!loaded) ::close(file);
  return loaded;
}

}  // namespace qv::platform
