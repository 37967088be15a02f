/*
 * Plays the server's side of a TDS login on a background thread, one connection at a time. Each
 * connection goes through a fixed exchange: a pre-login packet is read, a canned reply is sent,
 * the login packet is read and its fields are stored, and the socket is closed. A connection that
 * departs from this order is closed without a record. The stored logins are shared with the test's
 * thread under mu_.
 */
#include "fakes/fake_tds.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fake_http.h"

namespace vireon::testing {
namespace {

// recv may hand over fewer bytes than asked for, so it is repeated until n have come; a close or
// an error before that gives false.
bool ReadAll(int c, std::string* out, size_t n) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(c, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One packet: its type and its payload.
bool ReadPacket(int c, int* type, std::string* payload) {
  std::string header;
  if (!ReadAll(c, &header, 8)) return false;
  *type = static_cast<unsigned char>(header[0]);
  // The length is big-endian and counts the header: bytes 0x00 0x2F mean 47, so 39 bytes of
  // payload follow. Anything under 8 is refused before the subtraction could wrap.
  size_t len = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
  return len >= 8 && ReadAll(c, payload, len - 8);
}

// The four bytes at `at` are an offset from the payload's start and a count of characters, both
// little-endian. Text running past the payload is cut short.
std::string Field(const std::string& p, size_t at, bool password) {
  if (p.size() < at + 4) return "";
  size_t off = static_cast<unsigned char>(p[at]) | (static_cast<unsigned char>(p[at + 1]) << 8);
  size_t chars = static_cast<unsigned char>(p[at + 2]) | (static_cast<unsigned char>(p[at + 3]) << 8);
  std::string out;
  for (size_t i = 0; i < chars && off + 2 * i + 1 < p.size(); ++i) {
    unsigned char lo = p[off + 2 * i];
    if (password) {
      // The XOR has to come before the swap: 'a' (0x61) arrives as 0xB3, the XOR gives 0x16 and
      // the swap 0x61.
      lo ^= 0xA5;
      lo = static_cast<unsigned char>((lo << 4) | (lo >> 4));
    }
    out += static_cast<char>(lo);  // the tests use ASCII only
  }
  return out;
}

}  // namespace

FakeTdsLogin::FakeTdsLogin() {
  fd_ = SilentLoopbackListener(&port_);
  EXPECT_GE(fd_, 0);
  thread_ = std::thread([this] { Serve(); });
}

FakeTdsLogin::~FakeTdsLogin() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends Serve. The descriptor is closed only
  // after the join, so its number can't be reused while the thread still holds it.
  thread_.join();
  ::close(fd_);
}

std::vector<FakeTdsLogin::Login> FakeTdsLogin::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

void FakeTdsLogin::Serve() {
  for (;;) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    int type = 0;
    std::string payload;
    if (ReadPacket(c, &type, &payload) && type == 0x12) {
      // VERSION (6 bytes) and ENCRYPTION = not supported.
      const unsigned char body[] = {0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                                    0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
      std::string reply = {0x04, 0x01, 0x00, static_cast<char>(8 + sizeof body), 0x00, 0x00, 0x01, 0x00};
      reply.append(reinterpret_cast<const char*>(body), sizeof body);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (ReadPacket(c, &type, &payload) && type == 0x10) {
        std::lock_guard lock(mu_);
        logins_.push_back({Field(payload, 40, false), Field(payload, 44, true), Field(payload, 68, false)});
      }
    }
    ::close(c);
  }
}

}  // namespace vireon::testing
