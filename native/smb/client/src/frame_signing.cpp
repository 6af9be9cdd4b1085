// Where a request is signed (MS-SMB2 3.1.4.1), where an answer's signature is checked (MS-SMB2
// 3.2.5.1.3), and how a chain part that fails it is told apart from one that a server signed
// before it joined the chain.
#include "connection_pending.hpp"

namespace vantrel::smb {

void Connection::sign(std::span<uint8_t> message) const {
  std::span<const uint8_t> parts[] = {message};
  const auto sig = crypto::compute_signature(signing_.algorithm, signing_.key, parts);
  std::copy(sig.begin(), sig.end(), message.begin() + wire::kSignatureOffset);
}

std::optional<Error> Connection::verify(const wire::Header& h, const Pending& p,
                                        std::span<const std::span<const uint8_t>> parts) const {
  if (p.sealed_request && !(h.status == wire::status::Pending && h.is_async())) {
    // a sealed request's answer that arrives in the clear is refused like an unsigned one
    return errors::signing(errors::command_name(h.command), h.message_id, true);
  }
  if (p.skip_verify) return std::nullopt;
  SigningState s;
  {
    std::lock_guard lk(mu_);
    s = signing_;
  }
  bool have_key = !s.key.empty() && s.session_id == p.session_id && p.session_id != 0;
  // MS-SMB2 3.2.5.1.3: with signing required every response but interim ones must be signed.
  bool must = p.require_signed || (p.signed_request && s.sign_requests);
  if (!h.is_signed()) {
    if (must) return errors::signing(errors::command_name(h.command), h.message_id, true);
    return std::nullopt;
  }
  if (!have_key) {
    if (must) return errors::signing(errors::command_name(h.command), h.message_id, false);
    return std::nullopt;
  }
  auto sig = crypto::compute_signature(s.algorithm, s.key, parts);
  if (!crypto::signature_matches(sig, parts[0])) {
    return errors::signing(errors::command_name(h.command), h.message_id, false);
  }
  return std::nullopt;
}

bool Connection::signed_unjoined(std::span<const uint8_t> part) const {
  SigningState s;
  {
    std::lock_guard lk(mu_);
    s = signing_;
  }
  if (s.key.empty() || part.size() < wire::kHeaderSize) return false;
  std::vector<uint8_t> alone(part.begin(), part.end());
  std::fill_n(alone.begin() + wire::kNextCommandOffset, 4, 0);
  // the padding that aligned the next part: up to seven zero bytes
  for (int pad = 0; pad < 8 && alone.size() >= wire::kHeaderSize; ++pad) {
    std::span<const uint8_t> one[] = {alone};
    if (crypto::signature_matches(crypto::compute_signature(s.algorithm, s.key, one), alone)) return true;
    if (alone.back() != 0) break;
    alone.pop_back();
  }
  return false;
}

}  // namespace vantrel::smb
