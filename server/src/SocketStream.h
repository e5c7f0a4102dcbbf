#pragma once

#include <array>
#include <httplib.h>

namespace astrelo {

// One accepted connection as the HTTP library reads and writes it. Reads are buffered because
// the library reads request lines a byte at a time; a buffered byte also means the next
// request is already here.
class SocketStream : public httplib::Stream {
public:
    SocketStream(int sock, int readTimeoutMs, int writeTimeoutMs);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return sock_; }

    bool hasBufferedInput() const { return offset_ < size_; }

private:
    int sock_;
    int readTimeoutMs_;
    int writeTimeoutMs_;
    std::array<char, 4096> buffer_{};
    size_t offset_ = 0;
    size_t size_ = 0;
};

} // namespace astrelo
