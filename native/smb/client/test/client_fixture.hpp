// What the client's tests against a Samba server share: a small thread pool that runs the
// client's coroutines while the test waits, the settings that sign in as a server's test user,
// the Error a call fails with, and the byte patterns of the server's test files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_impl.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"
#include "vantrel/smb/client.hpp"

namespace vantrel::smb {

// Contents of the fixture's small.bin and medium.bin at byte `i`.
inline uint8_t small_byte(uint64_t i) { return static_cast<uint8_t>(i % 251); }
inline uint8_t medium_byte(uint64_t i) { return static_cast<uint8_t>((i * 7 + 3) % 256); }

// A server profile and the dialect the client must agree on it.
struct Profile {
  const char* name;
  uint16_t dialect;
};

// Where request chains are checked: signed, sealed and SMB 2.0.2 besides the default.
inline const std::array<Profile, 4> every_profile{{{"default", wire::dialect::Smb311},
                                                   {"signing", wire::dialect::Smb311},
                                                   {"encrypted", wire::dialect::Smb311},
                                                   {"smb2", wire::dialect::Smb202}}};

inline std::string profile_name(const ::testing::TestParamInfo<Profile>& info) { return info.param.name; }

class ClientTest : public ::testing::Test {
 public:
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool_, std::move(work), asio::use_future).get();
  }
  void run(asio::awaitable<void> work) { asio::co_spawn(pool_, std::move(work), asio::use_future).get(); }

  static ClientConfig config(const test::SambaServer& srv) {
    ClientConfig c;
    c.address = srv.address();
    c.username = srv.user();
    c.password = srv.password();
    c.timeout = std::chrono::milliseconds(5000);
    return c;
  }

  std::shared_ptr<Client> connect(ClientConfig c, ClientOptions o = {}) {
    return run(connect_with(pool_.get_executor(), std::move(c), std::move(o)));
  }

  // The Error that `work` fails with (none when it succeeds).
  template <class F>
  std::optional<Error> failure(F&& work) {
    try {
      work();
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }

  asio::thread_pool pool_{2};
};

}  // namespace vantrel::smb
