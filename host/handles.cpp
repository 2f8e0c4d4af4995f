/*
 * Numbers the descriptors that go to a worker on the sending side and looks them up by that number
 * on the receiving side.
 */
#include "host/handles.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace host {

int ArgWriter::add_fd(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1)
        throw std::invalid_argument("cannot hand descriptor " + std::to_string(fd) + " to a worker: not open");
    // One descriptor shared by several objects travels once.
    const auto it = std::find(fds_.begin(), fds_.end(), fd);
    // Adding 7, 9 and 7 again returns 0, 1 and 0.
    if (it != fds_.end()) return static_cast<int>(it - fds_.begin());
    fds_.push_back(fd);
    return static_cast<int>(fds_.size() - 1);
}

int ArgReader::fd(std::int64_t index) const {
    // Valid indexes run from 0 to the count minus one, so an empty list refuses any.
    if (index < 0 || static_cast<std::uint64_t>(index) >= fds_.size())
        throw std::out_of_range("no descriptor " + std::to_string(index) + " was handed to this process (" +
                                std::to_string(fds_.size()) + " were)");
    return fds_[static_cast<std::size_t>(index)];
}

}  // namespace host
