// Sending: each request's SMB2 header (message id, credits, session and tree), its signature or
// seal, the direct-TCP framing (MS-SMB2 2.1), and the writer that puts frames on the socket.
#include "connection_pending.hpp"

namespace vantrel::smb {

// Fills in the header behind the frame's 4-byte transport prefix and creates the record that the
// answer is matched to. Call it with mu_ held: it advances next_message_id_ and reads the
// session's state.
std::shared_ptr<Connection::Pending> Connection::prepare(Request& req, uint32_t charge, uint32_t extra_credits,
                                                         bool seal_it) {
  auto p = std::make_shared<Pending>(ex_);
  p->command = req.command;
  p->charge = charge;
  p->size = req.frame.size() - 4;
  p->read_into = req.read_into;
  p->require_signed = req.require_signed_response;
  p->skip_verify = req.skip_verify;
  p->timeout = req.timeout.count() ? req.timeout : timeout();
  wire::Header h;
  // Without multi-credit support the field is 0 on the wire, while p->charge still records the
  // credit taken.
  h.credit_charge = multi_credit_ ? static_cast<uint16_t>(charge) : 0;
  h.command = req.command;
  // Asks for its own cost back plus the extra, within the 16-bit field: a charge of 4 with 256
  // extra asks for 260.
  h.credits = static_cast<uint16_t>(std::min<uint32_t>(charge + extra_credits, 0xFFFF));
  h.message_id = next_message_id_;
  // With a charge of 4 at id 10, this request covers 10 to 13 and the next one gets 14.
  next_message_id_ += std::max<uint32_t>(charge, 1);  // a request uses one id per credit
  h.tree_id = req.tree_id;
  if (req.dfs) h.flags |= wire::flags::DfsOperations;
  h.session_id = session_id_;
  p->session_id = session_id_;
  bool have_key = !signing_.key.empty() && signing_.session_id == session_id_ && session_id_ != 0;
  // A sealed request is not signed as well, and no_sign wins over force_sign.
  bool sign = !seal_it && have_key && !req.no_sign && (signing_.sign_requests || req.force_sign);
  if (sign) h.flags |= wire::flags::Signed;
  p->signed_request = sign;
  p->sealed_request = seal_it;
  p->message_id = h.message_id;
  std::vector<uint8_t> head;
  head.reserve(wire::kHeaderSize);
  wire::encode_header(h, head);
  std::copy(head.begin(), head.end(), req.frame.begin() + 4);
  p->sent_at = Clock::now();
  p->deadline = p->sent_at + p->timeout;
  return p;
}

// The caller has already taken `charge` credits. Ids are assigned and frames queued under one
// lock, so frames are queued in id order.
std::shared_ptr<Connection::Pending> Connection::submit(Request req, uint32_t charge) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    if (failed_) {
      credits_.release(charge);
      throw *failed_;
    }
    const bool seal_it = seals(req);
    p = prepare(req, charge, extra_credits(), seal_it);
    if (p->signed_request) sign(std::span<uint8_t>(req.frame).subspan(4));
    // Copied after signing and before sealing, so it holds the signed plain message without the
    // transport prefix.
    if (req.keep_request) p->response.request.assign(req.frame.begin() + 4, req.frame.end());
    if (seal_it) seal(req.frame);
    // Comes last, so the length is that of the frame as it goes out, sealed or not.
    put_length(req.frame);
    last_send_ = Clock::now();
    pending_[p->message_id] = p;
    send_queue_.emplace_back(p, std::move(req.frame));
  }
  wake_writer_.try_send(asio::error_code{}, 0);
  return p;
}

void Connection::put_length(std::vector<uint8_t>& frame) {
  // direct TCP transport: a zero byte and a 24-bit length (MS-SMB2 2.1)
  std::size_t len = frame.size() - 4;
  frame[0] = 0;
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
}

// Takes the whole queue at once and writes it in one gathered write. `batch` must outlive that
// write, because the buffers only point into its frames.
asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::pair<std::shared_ptr<Pending>, std::vector<uint8_t>>> batch;
    {
      std::lock_guard lk(mu_);
      if (failed_) co_return;
      batch.swap(send_queue_);
    }
    if (batch.empty()) {
      try {
        co_await wake_writer_.async_receive(asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;
      }
      // A wake-up carries no data, so the loop goes back to check failed_ and the queue again.
      continue;
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(batch.size());
    for (auto& [p, frame] : batch) bufs.push_back(asio::buffer(frame));
    try {
      co_await asio::async_write(socket_, bufs, asio::use_awaitable);
    } catch (const std::system_error& e) {
      std::string why = e.code().message();
      for (auto& [p, frame] : batch) finish(p, errors::send_lost(errors::command_name(p->command), why));
      fail(from_system(e));
      co_return;
    }
    std::lock_guard lk(mu_);
    // The watchdog takes an overdue request that is still unsent as a stuck socket, so this is set
    // only after the full write.
    for (auto& [p, frame] : batch) p->sent = true;
  }
}

}  // namespace vantrel::smb
