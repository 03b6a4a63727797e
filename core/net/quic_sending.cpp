// The send path of a QuicConnection: streams with data wait in a queue, served oldest first; write()
// has ngtcp2 turn them (and its own acknowledgements, retransmissions, ...) into packets, which
// GsoBatch groups into sends with segmentation offload. A send the socket cannot take waits in
// pending_ until the endpoint says it is writable again.
#include "core/net/quic_connection.h"

#include "core/net/gso_batch.h"
#include "core/net/udp_endpoint.h"

#include <asio/post.hpp>

#include <array>
#include <cstring>

namespace kelvo::net::detail {
namespace {

// BATCHES_PER_WRITE bounds the work of one write() so received acknowledgements get their turn.
constexpr int BATCHES_PER_WRITE = 16;
// MAX_VECS is how many pieces of a stream's send buffer one packet may take.
constexpr std::size_t MAX_VECS = 16;

}  // namespace

void QuicConnection::schedule_write() {
  if (write_scheduled_ || phase_ == Phase::Ended) return;
  write_scheduled_ = true;
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto connection = weak.lock()) {
      connection->write_scheduled_ = false;
      connection->write();
    }
  });
}

void QuicConnection::write() {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  if (!pending_.empty() && !flush_pending()) return;
  if (!write_packets(now())) return;
  update_timer();
}

void QuicConnection::queue_stream(StreamState& stream) {
  if (!stream.queued && stream.has_data_to_send() && !stream.flow_blocked && stream.open_in_quic) {
    if (auto it = streams_.find(stream.id); it != streams_.end()) {
      stream.queued = true;
      send_queue_.push_back(it->second);
    }
  }
  schedule_write();
}

StreamState* QuicConnection::next_stream_to_send(bool connection_blocked) {
  // The oldest stream goes first: the control stream before any chunk, and chunks one after
  // another in the order they were asked for, not interleaved. Each chunk is then complete as
  // early as it can be, so the receiver verifies and stores it while the next one arrives, with
  // its bytes still in the cache; a new stream waits for at most the chunks opened before it.
  StreamState* oldest = nullptr;
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    StreamState& stream = **it;
    if (!stream.has_data_to_send() || stream.flow_blocked || !stream.open_in_quic) {
      stream.queued = false;
      it = send_queue_.erase(it);
      continue;
    }
    // Without connection credit only a bare FIN can go.
    const bool can_go = !connection_blocked || stream.outgoing.unsent() == 0;
    if (can_go && (oldest == nullptr || stream.id < oldest->id)) oldest = &stream;
    ++it;
  }
  return oldest;
}

bool QuicConnection::write_packets(ngtcp2_tstamp ts) {
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  GsoBatch batch(GsoBatch::max_packets(ngtcp2_conn_get_send_quantum(conn_), max_payload),
                 ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::array<ngtcp2_vec, MAX_VECS> vecs;

  int batches = 0;

  for (;;) {
    bool connection_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
    StreamState* stream = next_stream_to_send(connection_blocked);
    std::int64_t stream_id = -1;
    std::size_t vec_count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t offered = 0;
    if (stream != nullptr) {
      stream_id = stream->id;
      vec_count = stream->outgoing.gather(vecs.data(), vecs.size());
      for (std::size_t i = 0; i < vec_count; ++i) offered += vecs[i].len;
      if (stream->fin_requested && offered == stream->outgoing.unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }

    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, tx_buffer_.data() + batch.bytes(), max_payload,
                                               &accepted, flags, stream_id, vecs.data(), vec_count, ts);
    if (stream != nullptr && accepted >= 0) {
      stream->outgoing.mark_sent(static_cast<std::uint64_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) {
        stream->fin_sent = true;
      }
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (ngtcp2_conn_get_max_stream_data_left(conn_, stream_id) == 0) stream->flow_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Not reset here, so the peer sent STOP_SENDING (and ngtcp2 reset the stream for it).
          if (!stream->write_reset) stream->peer_stopped = true;
          stream->writable.notify();
          continue;
        default:
          fail(static_cast<int>(n), std::string("protocol error: ") + ngtcp2_strerror(static_cast<int>(n)));
          return false;
      }
    }
    if (n == 0) {
      if (!batch.empty() && !flush_batch(batch.bytes(), batch.segment())) return false;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return true;
    }
    if (ps.path.remote.addrlen != remote_.length ||
        std::memcmp(ps.path.remote.addr, remote_.get(), remote_.length) != 0) {
      remote_ = SocketAddress::from(ps.path.remote.addr, ps.path.remote.addrlen);  // the peer moved
    }
    const auto size = static_cast<std::size_t>(n);
    if (!batch.fits(size)) {
      // This packet cannot join the batch: send the batch, keep the packet as the next one.
      if (!flush_batch(batch.bytes(), batch.segment())) return false;
      std::memmove(tx_buffer_.data(), tx_buffer_.data() + batch.bytes(), size);
      batch.clear();
    }
    if (batch.add(size)) {
      if (!flush_batch(batch.bytes(), batch.segment())) return false;
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      batch.clear();
      if (++batches == BATCHES_PER_WRITE) {
        schedule_write();
        return true;
      }
    }
  }
}

bool QuicConnection::flush_batch(std::size_t length, std::size_t segment) {
  std::span<const std::uint8_t> data(tx_buffer_.data(), length);
  auto result = endpoint_->send(remote_, data, segment);
  switch (result.status) {
    case SendStatus::Sent:
      return true;
    case SendStatus::WouldBlock:
      pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(result.sent), data.end());
      pending_segment_ = segment;
      pending_remote_ = remote_;
      endpoint_->wait_writable(shared_from_this());
      return false;
    case SendStatus::Failed:
      // Datagrams are allowed to get lost; QUIC recovers. The socket stays usable.
      return true;
  }
  return true;
}

bool QuicConnection::flush_pending() {
  auto result = endpoint_->send(pending_remote_, pending_, pending_segment_);
  if (result.status == SendStatus::WouldBlock) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(result.sent));
    endpoint_->wait_writable(shared_from_this());
    return false;
  }
  pending_.clear();
  return true;
}

}  // namespace kelvo::net::detail
