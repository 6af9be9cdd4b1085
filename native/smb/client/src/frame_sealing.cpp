// Sealing (MS-SMB2 3.2.4.1.8, 3.2.5.1.1): which requests are sealed, sealing a frame, and
// receiving a sealed answer, its READ payload decrypted in the caller's buffer.
#include "connection_pending.hpp"

namespace vantrel::smb {

bool Connection::seals(const Request& req) const {
  // MS-SMB2 3.2.4.1.8: with a cipher agreed, everything but the sign-in legs is sealed when the
  // session or the request's tree requires it; a sealed request is not signed as well
  bool can_seal = !sealing_.encryption.empty() && sealing_.session_id == session_id_ && session_id_ != 0;
  return can_seal && !req.no_seal && req.command != command::Negotiate && req.command != command::SessionSetup &&
         (sealing_.seal_all || sealed_trees_.count(req.tree_id));
}

void Connection::seal(std::vector<uint8_t>& frame) {
  // under mu_: the nonce sequence is the key's, shared by every sender
  std::span<const uint8_t> parts[] = {std::span<const uint8_t>(frame).subspan(4)};
  const auto nonce = nonces_->next();
  auto sealed = crypto::encrypt_message(sealing_.cipher, sealing_.encryption, nonce, sealing_.session_id, parts);
  frame.resize(4 + sealed.size());
  std::copy(sealed.begin(), sealed.end(), frame.begin() + 4);
}

// A TRANSFORM_HEADER and the sealed message behind it (MS-SMB2 3.2.5.1.1). The message is decrypted
// as it arrives; a READ's payload is received and decrypted in the caller's buffer, so sealed
// streaming costs no extra copy. Until the tag is checked at the end nothing in it is trusted
// beyond finding its request: a bad tag refuses the answer like a bad signature.
asio::awaitable<void> Connection::handle_sealed(std::size_t length, std::span<const uint8_t> first) {
  constexpr std::size_t kTh = crypto::kTransformHeaderSize;
  if (length < kTh + wire::kHeaderSize) throw errors::invalid_data("encrypted message shorter than its headers");
  std::array<uint8_t, kTh> th;
  std::copy_n(first.begin(), kTh, th.begin());
  const std::size_t plain_length = length - kTh;
  SealingState keys;
  {
    std::lock_guard lk(mu_);
    if (sealing_.decryption.empty() || crypto::transform_session_id(th) != sealing_.session_id)
      throw errors::invalid_data("the server sent an encrypted message for a session without cipher keys");
    keys.cipher = sealing_.cipher;
    keys.decryption = sealing_.decryption;
  }
  // on the heap: the cipher's tables would make a large coroutine frame
  auto unsealer_owner = std::make_unique<crypto::Unsealer>(keys.cipher, keys.decryption, th, plain_length);
  auto& unsealer = *unsealer_owner;
  crypto::wipe(keys.decryption);

  std::vector<uint8_t> msg(wire::kHeaderSize);
  std::copy(first.begin() + kTh, first.end(), msg.begin());
  co_await read_exact(std::span<uint8_t>(msg).subspan(first.size() - kTh));
  unsealer.update(msg);
  std::optional<wire::Header> decoded;
  try {
    decoded = wire::decode_header(msg);
  } catch (const Error&) {
    // garbage after decryption: the tag will say why
  }
  if (!decoded || !decoded->is_response()) {
    msg.resize(plain_length);
    co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    unsealer.update(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    if (!unsealer.verify())
      throw errors::signing(errors::command_name(decoded ? decoded->command : 0xFFFF),
                            decoded ? decoded->message_id : 0, false);
    throw errors::invalid_data(decoded ? "the server sent a request" : "encrypted message holds no SMB2 message");
  }
  const wire::Header h = *decoded;
  if (h.next_command != 0) {
    // a compound answer under one transform header: all of it verified before any part is used
    msg.resize(plain_length);
    const auto rest = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(rest);
    unsealer.update(rest);
    const bool good = unsealer.verify();
    dispatch_compound(msg, true, good);
    if (!good) std::fill(msg.begin(), msg.end(), 0);
    co_return;
  }
  const bool interim = h.status == wire::status::Pending && h.is_async();
  bool direct = false;
  std::shared_ptr<Pending> p = match(h, plain_length, &direct);
  const auto refused = [&] { return errors::signing(errors::command_name(h.command), h.message_id, false); };

  if (!direct) {
    msg.resize(plain_length);
    const auto rest = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(rest);
    unsealer.update(rest);
    const bool good = unsealer.verify();
    if (!good) std::fill(msg.begin(), msg.end(), 0);
    if (!p) {
      // an answer nobody waits for may be a damaged answer to somebody: end them all
      if (!good) throw refused();
      if (h.command == command::OplockBreak && h.message_id == wire::kUnsolicitedMessageId) acknowledge_break(msg);
      co_return;
    }
    if (interim) {
      if (!good) {
        {
          // the final answer still comes, and gives back the request's credits
          std::lock_guard lk(mu_);
          abandoned_[p->message_id] = p->charge;
        }
        finish(p, refused());
        co_return;
      }
      std::lock_guard lk(mu_);
      p->response.header.async_id = h.async_id;
      p->deadline = Clock::now() + p->timeout;
      co_return;
    }
    p->response.header = h;
    p->response.message = std::move(msg);
    finish(p, good ? std::nullopt : std::optional<Error>(refused()));
    co_return;
  }

  current_ = p;
  msg.resize(wire::kReadResponseFixed);
  {
    const auto fixed = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(fixed);
    unsealer.update(fixed);
  }
  std::optional<Error> err;
  wire::ReadResponseLayout layout;
  try {
    layout = wire::decode_read_response_head(msg, plain_length, p->read_into.size());
  } catch (const Error& e) {
    err = e;
  }
  std::vector<uint8_t> tail;
  std::span<std::byte> data;
  if (!err && layout.data_length) {
    msg.resize(layout.data_offset);
    const auto pad = std::span<uint8_t>(msg).subspan(wire::kReadResponseFixed);
    co_await read_exact(pad);
    unsealer.update(pad);
    data = p->read_into.first(layout.data_length);
    co_await read_exact(data);
    unsealer.update(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    tail.resize(plain_length - layout.data_offset - layout.data_length);
  } else {
    tail.resize(plain_length - wire::kReadResponseFixed);
  }
  co_await read_exact(std::span<uint8_t>(tail));
  unsealer.update(std::span<uint8_t>(tail));
  if (!unsealer.verify()) {
    // unverified plaintext must not reach the caller
    std::fill(data.begin(), data.end(), std::byte{0});
    err = refused();
  }
  p->response.header = h;
  p->response.message = std::move(msg);
  p->response.data_length = err ? 0 : layout.data_length;
  current_.reset();
  finish(p, std::move(err));
}

}  // namespace vantrel::smb
