// Writing a whole buffer to a descriptor that may take it in pieces (a pipe, a socket).
#pragma once

#include <string_view>

// Writes all of `data` to `fd`, again after EINTR and after a short write; false (errno set)
// when the descriptor takes no more.
bool WriteAll(int fd, std::string_view data);
