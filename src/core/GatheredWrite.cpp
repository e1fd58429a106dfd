/*
 * Sends a list of buffers with writev and moves a cursor, made of first_piece and its trimmed
 * front piece, past whatever was taken, so the next call starts at the first unsent byte.
 */
#include "core/GatheredWrite.h"

#include <poll.h>

GatheredWrite::GatheredWrite(std::vector<iovec> pieces_to_write) : pieces(std::move(pieces_to_write)) {
    for (const iovec& piece : pieces) total_bytes += static_cast<int>(piece.iov_len);
}

long GatheredWrite::writeOnce(int fd) {
    return writev(fd, pieces.data() + first_piece, static_cast<int>(pieces.size() - first_piece));
}

void GatheredWrite::advance(long n) {
    sent_bytes += static_cast<int>(n);
    // With pieces of 10 and 20 bytes, n = 15 uses up the first and leaves the second starting 5
    // bytes further on.
    while (n > 0 && first_piece < pieces.size()) {
        iovec& piece = pieces[first_piece];
        const long taken = n < static_cast<long>(piece.iov_len) ? n : static_cast<long>(piece.iov_len);
        piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        n -= taken;
        if (piece.iov_len == 0) ++first_piece;
    }
}

bool GatheredWrite::waitWritable(int fd, int timeout_ms) {
    pollfd watched = {fd, POLLOUT, 0};
    return poll(&watched, 1, timeout_ms) > 0;
}
