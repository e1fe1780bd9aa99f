// Opening and talking to a serial device with termios and poll.

#include "SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simreader {
namespace {

// poll counts whole milliseconds; rounding up keeps us from waking just
// before the deadline and spinning.
int MillisecondsUntil(SerialLine::Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Waits for `events` until the deadline.
SerialLine::Io Wait(int fd, short events, SerialLine::Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = MillisecondsUntil(deadline);
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SerialLine::Io::Broken;
        if (n == 0) {
            if (ms == 0) return SerialLine::Io::Late;
            continue;
        }
        if ((p.revents & events) != 0) return SerialLine::Io::Done;
        return SerialLine::Io::Broken;  // hung up or failed without data
    }
}

}  // namespace

std::unique_ptr<SerialLine> SerialLine::Open(const std::string& device, std::string& why) {
    // Non-blocking, or the open would wait for a carrier a reader never raises.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<SerialLine> line(new SerialLine(fd));
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        why = errno == ENOTTY ? "not a serial device" : std::strerror(errno);
        return nullptr;
    }
    ::cfmakeraw(&t);
    // Without HUPCL the modem lines stay up after close: each call closes
    // the device, and a reader that resets on DTR would be reset every time.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
        why = std::string("cannot be set to 115200 8N1: ") + std::strerror(errno);
        return nullptr;
    }
    return line;
}

SerialLine::~SerialLine() { ::close(fd_); }

void SerialLine::DiscardInput() { ::tcflush(fd_, TCIFLUSH); }

SerialLine::Io SerialLine::Write(std::span<const std::uint8_t> bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::Broken;
        if (const Io waited = Wait(fd_, POLLOUT, deadline); waited != Io::Done) return waited;
    }
    return Io::Done;
}

SerialLine::Io SerialLine::Read(std::vector<std::uint8_t>& into, std::size_t most, Deadline deadline) {
    for (;;) {
        if (const Io waited = Wait(fd_, POLLIN, deadline); waited != Io::Done) return waited;
        const std::size_t had = into.size();
        into.resize(had + most);
        const ssize_t n = ::read(fd_, into.data() + had, most);
        into.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) return Io::Done;
        if (n == 0) return Io::Broken;  // the device is gone
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Io::Broken;
    }
}

}  // namespace simreader
