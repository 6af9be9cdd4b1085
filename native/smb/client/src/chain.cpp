// Related chains (MS-SMB2 3.2.4.1.4), and what the client does when a server mishandles them: some
// sign each answer of a chain before they set its NextCommand and padding, so the signatures do not
// match (but match the parts as they were before; any other mismatch is refused); some drop a chain
// without an answer; some do not apply the handle of the part before to a related part (MS-SMB2 3.3.5.2.7.2)
// and look for the all-FF FileId itself. The operations then go again one request at a time, each
// answer verified as any lone answer is; a signature that fails alone is never accepted.
#include <algorithm>

#include "client_impl.hpp"
#include "error_texts.hpp"
#include "wire/compound.hpp"
#include "wire/create.hpp"

namespace vantrel::smb {
namespace {

// What a server answers to a related part when it looked for the all-FF FileId itself.
bool related_handle_refused(uint32_t st) {
  return st == wire::status::InvalidDeviceRequest || st == wire::status::InvalidHandle ||
         st == wire::status::FileClosed || st == wire::status::InvalidParameter;
}

std::optional<wire::FileId> file_id_of(const Request& r) {
  const auto at = wire::request_file_id_offset(r.command);
  if (!at || r.frame.size() < kFrameHead + *at + 16) return std::nullopt;
  wire::FileId id;
  std::copy_n(r.frame.begin() + static_cast<std::ptrdiff_t>(kFrameHead + *at), 16, id.begin());
  return id;
}

void set_file_id(Request& r, const wire::FileId& id) {
  const auto at = wire::request_file_id_offset(r.command);
  std::copy(id.begin(), id.end(), r.frame.begin() + static_cast<std::ptrdiff_t>(kFrameHead + *at));
}

// The handle the next related part works on: what `r` opened, or the one it named.
void follow_handle(const Request& r, const Response& answer, std::optional<wire::FileId>& current) {
  if (r.command == command::Create) {
    if (answer.status() == wire::status::Success) current = wire::decode_create_response(answer.message).file_id;
    return;
  }
  if (auto id = file_id_of(r); id && *id != wire::kRelatedFileId) current = *id;
}

// The first part from which the chain's answers show the server mishandling the compound, when the
// requests from there may go again one by one without doing twice what the chain may have done.
std::optional<std::size_t> mishandled_from(const std::vector<Request>& reqs,
                                           const std::vector<Connection::ChainAnswer>& answers, bool sealed) {
  std::optional<std::size_t> from;
  for (std::size_t i = 0; i < answers.size() && !from; ++i) {
    const auto& a = answers[i];
    if (a.unanswered) {
      // Dropped while the connection answered other requests: it may have run or not, so the
      // parts go again from the CREATE whose handle it works on, on a handle opened anew.
      for (std::size_t j = i + 1; j-- > 0;) {
        if (reqs[j].command == command::Create) return j;
      }
      return std::nullopt;
    } else if (a.error) {
      // a signature that does not match in a message that was not sealed, but does match the part
      // as it was before the server joined it into the chain; a sealed message's tag covers the
      // whole chain, and any other mismatch is a change on the way: damage, not a server's way
      // with chains
      if (sealed || !errors::is_signature_mismatch(*a.error) || !a.signed_unjoined) return std::nullopt;
      from = i;
    } else if (i > 0 && related_handle_refused(a.response.status()) && !answers[i - 1].error &&
               !wire::status::is_error(answers[i - 1].response.status())) {
      from = i;
    }
  }
  if (!from) return std::nullopt;
  // From a CREATE on, the parts work on the handle it opens anew (one the chain may have opened
  // stays open until its tree or session ends: its unverified answer cannot say which it is).
  // Otherwise only parts known not to have run may go again.
  if (reqs[*from].command == command::Create) return from;
  for (std::size_t i = *from; i < answers.size(); ++i) {
    if (answers[i].error || !wire::status::is_error(answers[i].response.status())) return std::nullopt;
  }
  return from;
}

}  // namespace

asio::awaitable<std::vector<Response>> ClientImpl::request_chain(const std::shared_ptr<Link>& link,
                                                                 std::vector<Request> reqs) {
  std::vector<Response> answers;
  if (link->one_by_one) {
    co_await chain_one_by_one(link, reqs, 0, answers);
    co_return answers;
  }
  auto sent = co_await link->conn->call_compound_each(reqs, true, true);
  const bool expired = std::any_of(sent.begin(), sent.end(), [](const Connection::ChainAnswer& a) {
    return !a.error && a.response.status() == wire::status::NetworkSessionExpired;
  });
  if (expired) {
    // MS-SMB2 3.2.5.1.9: sign the session in again, once, then send the chain again
    co_await reauthenticate(link);
    sent = co_await link->conn->call_compound_each(reqs, true, true);
  }
  bool sealed = link->info.sealed;
  for (const auto& r : reqs) sealed = sealed || link->conn->sealed(r.tree_id);
  const auto from = mishandled_from(reqs, sent, sealed);

  if (!from) {
    for (auto& a : sent) {
      if (a.error) throw *a.error;
      answers.push_back(std::move(a.response));
    }
    co_return answers;
  }
  for (std::size_t i = 0; i < *from; ++i) answers.push_back(std::move(sent[i].response));
  if (reqs[*from].command == command::Create && sent[*from].opened) {
    // What the chain's CREATE opened is closed before it goes again: a server may serve a named
    // pipe one open at a time (impacket's do), and the open made anew would wait behind this one
    // for good. Its answer may be one whose signature failed: closing what it names costs no more
    // than anyone on the path could do anyway.
    try {
      co_await close_file(link, reqs[*from].tree_id, *sent[*from].opened);
    } catch (const Error& e) {
      if (is_connection_loss(e)) throw;
    }
  }
  co_await chain_one_by_one(link, reqs, *from, answers);
  // alone, the part went through where the chain failed it: so it goes on this connection
  if (!related_handle_refused(answers[*from].status())) link->one_by_one = true;
  co_return answers;
}

asio::awaitable<void> ClientImpl::chain_one_by_one(const std::shared_ptr<Link>& link, const std::vector<Request>& reqs,
                                                   std::size_t from, std::vector<Response>& answers) {
  std::optional<wire::FileId> current;
  for (std::size_t i = 0; i < from; ++i) follow_handle(reqs[i], answers[i], current);
  for (std::size_t i = from; i < reqs.size(); ++i) {
    Request r = reqs[i];
    if (auto id = file_id_of(r); id && *id == wire::kRelatedFileId) {
      if (!current) throw errors::invalid_data("a related request has no handle before it to work on");
      set_file_id(r, *current);
    }
    const Request sent = r;
    Response resp = co_await link->conn->call(std::move(r));
    if (resp.status() == wire::status::NetworkSessionExpired) {
      // MS-SMB2 3.2.5.1.9: sign the session in again, once, then send the request again
      co_await reauthenticate(link);
      resp = co_await link->conn->call(sent);
    }
    const uint32_t st = resp.status();
    follow_handle(sent, resp, current);
    answers.push_back(std::move(resp));
    if (wire::status::is_error(st)) {
      // the related parts behind a failed one fail with its status, as in a chain (MS-SMB2 3.3.5.2.7.2)
      for (std::size_t j = i + 1; j < reqs.size(); ++j) {
        Response failed;
        failed.header.command = reqs[j].command;
        failed.header.status = st;
        answers.push_back(std::move(failed));
      }
      co_return;
    }
  }
}

}  // namespace vantrel::smb
