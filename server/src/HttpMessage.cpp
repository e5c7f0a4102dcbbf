/*
 * Closes the owned descriptor on destruction and on move-assignment; the moved-from object is left
 * at -1, so it closes nothing.
 */
#include "HttpMessage.h"

#include <unistd.h>

namespace astrelo {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

} // namespace astrelo
