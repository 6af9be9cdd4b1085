#include <deque>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "client_impl.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"
#include "wire/read.hpp"

namespace vantrel::smb {

using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<FileLanes> lanes_for(const ClientOptions& o) {
  if (o.extra_lanes == 0) return nullptr;
  return std::make_shared<FileLanes>(o.extra_lanes, o.lane_judge_bytes, o.lane_rate);
}

asio::awaitable<void> close_lane(std::shared_ptr<FileLanes::Lane> lane) {
  if (lane->file) {
    try {
      co_await lane->file->close();
    } catch (const Error&) {
      // it goes with the session
    }
  }
  if (lane->client) co_await lane->client->close();
}

// Signs in again as the file's own session did, opens the same file through the same share, and
// hands the lane over if it is provably the same file, unchanged.
asio::awaitable<void> open_lane(asio::any_io_executor ex, std::shared_ptr<FileLanes> lanes, ClientConfig config,
                                ClientOptions options, std::string share, std::string path,
                                wire::CreateResponse own) {
  auto lane = std::make_shared<FileLanes::Lane>();
  bool opened = false;
  try {
    lane->client = co_await connect_with(ex, std::move(config), std::move(options));
    auto tree = co_await lane->client->connect_tree(share);
    lane->file = co_await tree->open_read(path);
    opened = true;
  } catch (const Error&) {
    // a server that takes no more connections, say: the file's own connection carries on alone
  }
  if (opened) {
    const auto& got = std::static_pointer_cast<FileImpl>(lane->file)->opened_as();
    opened = got.end_of_file == own.end_of_file && got.last_write_time == own.last_write_time &&
             got.contexts.disk_id == own.contexts.disk_id;
  }
  if (!opened) {
    lanes->failed();
  } else if (lanes->added(lane)) {
    co_return;
  }
  co_await close_lane(std::move(lane));
}

}  // namespace

FileImpl::FileImpl(std::shared_ptr<TreeImpl> tree, OpenParams params, wire::CreateResponse info, uint64_t generation)
    : tree_(std::move(tree)), params_(std::move(params)), info_(info), file_id_(info.file_id),
      durable_(info.contexts.durable), generation_(generation), lanes_(lanes_for(tree_->client().options())) {}

asio::awaitable<std::size_t> FileImpl::read(uint64_t offset, std::span<std::byte> into) {
  if (into.empty()) co_return 0;
  if (!lanes_) co_return co_await read_here(offset, into);
  if (!usable()) {
    // closed, its share disconnected, its session ended or its open left behind by a reconnect:
    // the read fails over its own connection as it always did, and lanes serve it no more
    for (auto& lane : lanes_->close()) co_await close_lane(std::move(lane));
    co_return co_await read_here(offset, into);
  }
  if (into.size() >= 2 * kSplitFrom) {
    if (auto halves = lanes_->split(into.size())) {
      // one large read alone goes half over each, so that a caller with one read at a time is not
      // held to one connection's pace either
      const std::size_t half = into.size() / 2;
      auto [own, other] = co_await (read_part({}, offset, into.first(half)) &&
                                    read_part(halves->second.lane(), offset + half, into.subspan(half)));
      if (own.failure) std::rethrow_exception(own.failure);
      std::size_t n = own.n;
      if (n == half) {
        if (other.failure) std::rethrow_exception(other.failure);
        n += other.n;
      }
      carried(n);
      co_return n;
    }
  }
  auto choice = lanes_->pick(into.size());
  std::optional<std::size_t> n;
  if (choice.lane()) n = co_await read_over(choice.lane(), offset, into);
  if (!n) n = co_await read_here(offset, into);
  carried(*n);
  co_return *n;
}

asio::awaitable<std::optional<std::size_t>> FileImpl::read_over(std::shared_ptr<FileLanes::Lane> lane, uint64_t offset,
                                                                std::span<std::byte> into) {
  std::optional<std::size_t> n;
  try {
    n = co_await lane->file->read(offset, into);
  } catch (const Error&) {
    // the caller reads over the file's own connection, as it would have without the lane
  }
  if (!n) {
    lanes_->failed(lane);
    co_await close_lane(std::move(lane));
  }
  co_return n;
}

asio::awaitable<FileImpl::Part> FileImpl::read_part(std::shared_ptr<FileLanes::Lane> lane, uint64_t offset,
                                                    std::span<std::byte> into) {
  Part out;
  try {
    std::optional<std::size_t> n;
    if (lane) n = co_await read_over(std::move(lane), offset, into);
    out.n = n ? *n : co_await read_here(offset, into);
  } catch (...) {
    // held until the other part has ended too: both write into the caller's buffer
    out.failure = std::current_exception();
  }
  co_return out;
}

void FileImpl::carried(std::size_t n) {
  if (!lanes_->carried(n)) return;
  ClientImpl& client = tree_->client();
  ClientOptions options = client.options();
  options.extra_lanes = 0;
  options.reconnect = false;
  auto ex = client.link()->conn->executor();
  asio::co_spawn(ex, open_lane(ex, lanes_, client.config(), std::move(options), params_.share, params_.shown, info_),
                 asio::detached);
}

asio::awaitable<std::size_t> FileImpl::read_here(uint64_t offset, std::span<std::byte> into) {
  ClientImpl& client = tree_->client();
  // Bytes before `done` arrived; a read the connection dropped under goes on from there on the
  // next connection, once its open has been carried over.
  std::size_t done = 0;
  uint64_t in_flight_on = 0;
  for (int round = 0;; ++round) {
    Binding b = co_await binding(in_flight_on);
    std::optional<Error> loss;
    try {
      co_return co_await read_on(b, offset, into, done);
    } catch (const Error& e) {
      loss = e;
    }
    co_await client.retry_after(b.link, *loss, round);
    in_flight_on = b.link->generation;
  }
}

asio::awaitable<FileImpl::Binding> FileImpl::binding(uint64_t in_flight_on) {
  auto link = tree_->client().link();
  std::lock_guard lk(mu_);
  // the session has logged off on a connection that stays: the server let go of the open with it
  // (once the connection is shut, the read fails as any on it does)
  if (tree_->client().closed() && !link->conn->failed()) throw errors::stale_handle(generation_, link->generation);
  if (generation_ == link->generation) co_return Binding{link, file_id_};
  // the open was not carried over to this connection: a read it was taken from learns why, any
  // later use only that the handle is from an older connection
  if (lost_ && lost_on_ == link->generation && in_flight_on == generation_) throw *lost_;
  throw errors::stale_handle(generation_, link->generation);
}

asio::awaitable<std::size_t> FileImpl::read_on(const Binding& b, uint64_t offset, std::span<std::byte> into,
                                               std::size_t& done) {
  ClientImpl& client = tree_->client();
  Connection& conn = *b.link->conn;
  const uint32_t tree_id = co_await tree_->tree_id(b.link);
  const std::size_t total = into.size();
  const uint32_t chunk = client.read_chunk(*b.link);
  const uint32_t window = std::max<uint32_t>(1, client.options().read_window);
  const bool multi = b.link->info.multi_credit;

  struct Slot {
    std::size_t at;  // position in `into`
    std::size_t length;
    std::shared_ptr<Connection::Pending> pending;
  };
  std::deque<Slot> in_flight;
  std::size_t next = done;
  std::size_t got = total;
  bool ended = false;
  std::exception_ptr failure;

  // Requests go out in file order, several at once within the credits; answers are taken in the
  // same order, so the first short answer marks the end of the file.
  while (true) {
    while (next < total && !ended && !failure && in_flight.size() < window) {
      std::size_t len = std::min<std::size_t>(chunk, total - next);
      if (multi) {
        // never ask for more credits than the server has ever granted, or the request waits forever
        uint64_t cap = uint64_t(std::max<uint32_t>(1, conn.credit_total())) * 65536;
        len = std::min<std::size_t>(len, cap);
        uint32_t charge = Connection::charge_for(len);
        // with answers due, take them before queueing for credits they would give back
        if (!in_flight.empty() && conn.credits_available() < charge) break;
      } else if (!in_flight.empty() && conn.credits_available() < 1) {
        break;
      }
      Request r;
      r.command = command::Read;
      r.tree_id = tree_id;
      wire::ReadRequest rr;
      rr.file_id = b.file_id;
      rr.offset = offset + next;
      rr.length = static_cast<uint32_t>(len);
      wire::encode_read_request(rr, r.frame);
      r.expected_response = static_cast<uint32_t>(len);
      r.read_into = into.subspan(next, len);
      try {
        uint32_t charge = co_await conn.reserve(r);
        in_flight.push_back({next, len, conn.submit(std::move(r), charge)});
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      next += len;
    }
    if (in_flight.empty()) break;
    Slot slot = std::move(in_flight.front());
    in_flight.pop_front();
    Response resp;
    try {
      resp = co_await conn.wait(slot.pending);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      continue;  // the others still write into `into`: wait for every one of them
    }
    if (ended || failure) continue;
    uint32_t st = resp.status();
    if (st == wire::status::Success) {
      if (resp.data_length < slot.length) {
        got = slot.at + resp.data_length;
        ended = true;
      } else {
        done = slot.at + slot.length;
      }
    } else if (st == wire::status::EndOfFile) {
      got = slot.at;
      ended = true;
    } else {
      failure = std::make_exception_ptr(errors::protocol(st, command::Read));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return got;
}

asio::awaitable<void> FileImpl::close() {
  if (closed_.exchange(true)) co_return;
  if (lanes_) {
    for (auto& lane : lanes_->close()) co_await close_lane(std::move(lane));
  }
  if (tree_->client().closed()) co_return;
  auto link = tree_->client().link();
  wire::FileId id;
  {
    std::lock_guard lk(mu_);
    if (generation_ != link->generation) co_return;  // the server let go of it with the old connection
    id = file_id_;
  }
  co_await tree_->client().close_file(link, co_await tree_->tree_id(link), id);
}

FileImpl::~FileImpl() {
  // lanes let go unclosed: their connections end with them, as this file's open ends with its own
  if (lanes_) lanes_->close();
  if (auto conn = leased_on_.lock()) conn->forget_lease(leased_key_);
}

File::Caching FileImpl::caching() const {
  // the state before the count: the break handler sets them the other way round, so a count
  // unchanged since bytes were asked for means the state read is the one they were asked under
  const bool read = (lease_->state.load() & wire::lease::ReadCaching) != 0;
  return Caching{read, lease_->breaks.load()};
}

void FileImpl::hold_lease(const std::shared_ptr<Link>& link, uint32_t tree_id, std::optional<uint32_t> granted) {
  std::shared_ptr<Connection> before;
  wire::Guid before_key;
  bool again;
  {
    std::lock_guard lk(mu_);
    before = leased_on_.lock();
    before_key = leased_key_;
    again = lease_held_;
    lease_held_ = true;
    leased_on_ = link->conn;
    leased_key_ = params_.lease_key.value_or(wire::Guid{});
  }
  if (before) before->forget_lease(before_key);
  lease_->state = granted.value_or(0);
  if (again) ++lease_->breaks;
  if (!granted || !params_.lease_key) return;
  link->conn->watch_lease(*params_.lease_key, tree_id, [lease = lease_](uint32_t new_state) {
    lease->state = new_state;
    ++lease->breaks;
  });
}

bool FileImpl::usable() const {
  if (closed_ || tree_->disconnected() || tree_->client().closed()) return false;
  auto link = tree_->client().link();
  std::lock_guard lk(mu_);
  return generation_ == link->generation;
}

void FileImpl::lost(uint64_t generation, const Error& why) {
  std::lock_guard lk(mu_);
  lost_ = errors::durable_reclaim(params_.shown, why.what());
  lost_on_ = generation;
}

asio::awaitable<void> FileImpl::carry_over(const std::shared_ptr<Link>& link, uint32_t tree_id) {
  ClientImpl& client = tree_->client();
  auto cr = read_open_request(*link, params_);
  if (durable_ && link->info.dialect >= wire::dialect::Smb300) {
    // MS-SMB2 3.2.4.4: the same open back, with its lease, by file id and create GUID
    cr.reclaim_v2 = wire::CreateRequest::Reclaim{file_id_, create_guid_};
    try {
      auto res = co_await client.create(link, tree_id, cr, tree_->is_dfs());
      hold_lease(link, tree_id, res.contexts.lease_state);
      std::lock_guard lk(mu_);
      file_id_ = res.file_id;
      generation_ = link->generation;
      co_return;
    } catch (const Error& e) {
      // e.g. the server dropped it meanwhile, or the file changed: open it again, if still the same
      if (is_connection_loss(e)) throw;
    }
    cr.reclaim_v2.reset();
  }
  // Opened again by name, it must be provably the same file, unchanged. A new lease key: the old
  // one may still belong to the server's copy of the old open, perhaps of another file by now.
  if (cr.lease_key) {
    wire::Guid key;
    crypto::random_bytes(key);
    cr.lease_key = key;
  }
  wire::Guid create_guid;
  crypto::random_bytes(create_guid);
  if (params_.durable_asked && link->info.dialect >= wire::dialect::Smb300) cr.durable_v2 = create_guid;
  wire::CreateResponse res;
  std::optional<Error> failed;
  try {
    res = co_await client.create(link, tree_id, cr, tree_->is_dfs());
  } catch (const Error& e) {
    if (is_connection_loss(e)) throw;
    failed = e;
  }
  if (failed) {
    lost(link->generation, *failed);
    co_return;
  }
  std::optional<std::string> change;
  if (!info_.contexts.disk_id || !res.contexts.disk_id)
    change = std::string(errors::kChangeUnprovable);
  else if (*info_.contexts.disk_id != *res.contexts.disk_id)
    change = std::string(errors::kChangeOtherFile);
  else if (res.end_of_file != info_.end_of_file)
    change = errors::change_length(info_.end_of_file, res.end_of_file);
  else if (res.last_write_time != info_.last_write_time)
    change = std::string(errors::kChangeWritten);
  if (change) {
    try {
      co_await client.close_file(link, tree_id, res.file_id);
    } catch (const Error&) {
      // it goes with the session in the end
    }
    std::lock_guard lk(mu_);
    lost_ = errors::file_changed(params_.shown, *change);
    lost_on_ = link->generation;
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    if (cr.lease_key) params_.lease_key = cr.lease_key;
  }
  hold_lease(link, tree_id, res.contexts.lease_state);
  std::lock_guard lk(mu_);
  file_id_ = res.file_id;
  durable_ = res.contexts.durable;
  create_guid_ = create_guid;
  generation_ = link->generation;
}

}  // namespace vantrel::smb
