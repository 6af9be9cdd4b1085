// The client library's side of the SMB benchmark: connects, then reads one file to its end (or
// lists one folder) and prints the figure. The password comes from SMB_BENCH_PASSWORD, never the
// command line.
//   smb_client_bench --address A --user U --share S --file F [--runs N] [--block BYTES]
//   smb_client_bench --address A --user U --share S --list DIR [--runs N]
// --chunk BYTES and --window N override the READ size and the READs kept in flight per call;
// --list-buffer BYTES the QUERY_DIRECTORY output buffer; --ciphers none offers no cipher, so a
// server that only desires encryption is read in the clear. SMB_BENCH_PHASES=1 prints where a
// listing spends its time on standard error.
// Read: prints "<MB/s> MB/s" (best of the runs, connect included), then "sealed <cipher>" when the
// session or share was sealed. List: prints "<ms> ms <n> entries".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "client_impl.hpp"
#include "vantrel/smb/client.hpp"

using namespace vantrel::smb;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string address, user, share, file, list;
  int runs = 3;
  std::size_t block = 64u << 20;
  ClientOptions options;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--address") a.address = v;
    else if (k == "--user") a.user = v;
    else if (k == "--share") a.share = v;
    else if (k == "--file") a.file = v;
    else if (k == "--list") a.list = v;
    else if (k == "--runs") a.runs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--chunk") a.options.max_read_chunk = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--list-buffer") a.options.list_buffer = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--window") a.options.read_window = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--ciphers" && v == "none") a.options.ciphers.clear();
    else if (k == "--block") a.block = std::max<std::size_t>(4096, std::strtoull(v.c_str(), nullptr, 10));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (a.address.empty() || a.share.empty() || (a.file.empty() && a.list.empty())) {
    std::fprintf(stderr, "usage: smb_client_bench --address A --user U --share S (--file F | --list DIR)\n");
    std::exit(2);
  }
  return a;
}

const char* cipher_name(crypto::Cipher c) {
  switch (c) {
    case crypto::Cipher::Aes128Ccm: return "aes-128-ccm";
    case crypto::Cipher::Aes128Gcm: return "aes-128-gcm";
    case crypto::Cipher::Aes256Ccm: return "aes-256-ccm";
    case crypto::Cipher::Aes256Gcm: return "aes-256-gcm";
  }
  return "unknown";
}

std::string sealed_with;  // the cipher of the last read's sealed session or share

// The cipher that seals `tree`, or "" when it is read in the clear.
asio::awaitable<std::string> sealing_of(Client& client, Tree& tree) {
  auto link = static_cast<ClientImpl&>(client).link();
  const bool sealed = link->conn->sealed(co_await static_cast<TreeImpl&>(tree).tree_id(link));
  co_return sealed && link->info.cipher ? cipher_name(*link->info.cipher) : "";
}

// g++ 12 reports the coroutine frame's own allocator and deallocator as mismatched here (a false
// positive that comes and goes with inlining)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<double> read_all(asio::any_io_executor ex, ClientConfig cfg, Args a) {
  auto start = Clock::now();
  auto client = co_await connect_with(ex, cfg, a.options);
  auto tree = co_await client->connect_tree(a.share);
  sealed_with = co_await sealing_of(*client, *tree);
  auto file = co_await tree->open_read(a.file);
  std::vector<std::byte> buf(a.block);
  uint64_t off = 0;
  while (off < file->size()) {
    std::size_t n = co_await file->read(off, buf);
    if (n == 0) break;
    off += n;
  }
  co_await file->close();
  co_await client->close();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  co_return double(off) / 1e6 / secs;
}

asio::awaitable<std::pair<double, std::size_t>> list_dir(asio::any_io_executor ex, ClientConfig cfg, Args a) {
  auto start = Clock::now();
  auto client = co_await connect_with(ex, cfg, a.options);
  auto signed_in = Clock::now();
  auto tree = co_await client->connect_tree(a.share);
  auto connected = Clock::now();
  auto entries = co_await tree->list(a.list);
  auto listed = Clock::now();
  co_await client->close();
  if (std::getenv("SMB_BENCH_PHASES")) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::fprintf(stderr, "sign-in %.1f ms, tree %.1f ms, list %.1f ms, close %.1f ms\n", ms(signed_in - start),
                 ms(connected - signed_in), ms(listed - connected), ms(Clock::now() - listed));
  }
  co_return std::pair{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), entries.size()};
}

#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  ClientConfig cfg;
  cfg.address = a.address;
  cfg.username = a.user;
  if (const char* p = std::getenv("SMB_BENCH_PASSWORD")) cfg.password = p;
  asio::thread_pool pool(2);
  try {
    if (!a.file.empty()) {
      double best = 0;
      for (int i = 0; i < a.runs; ++i)
        best = std::max(best, asio::co_spawn(pool, read_all(pool.get_executor(), cfg, a), asio::use_future).get());
      std::printf("%.0f MB/s%s%s\n", best, sealed_with.empty() ? "" : " sealed ", sealed_with.c_str());
    } else {
      double best = 1e18;
      std::size_t n = 0;
      for (int i = 0; i < a.runs; ++i) {
        auto [ms, count] = asio::co_spawn(pool, list_dir(pool.get_executor(), cfg, a), asio::use_future).get();
        best = std::min(best, ms);
        n = count;
      }
      std::printf("%.1f ms %zu entries\n", best, n);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
