// The session upload at the end of a logged session.
//
// The upload service is the setting SESSION_UPLOAD_URL (an https address;
// none by default, and then nothing is sent). Each session CSV file of the
// working directory ("cvData_<date>.csv") is sent with an HTTP PUT to the
// address followed by "/" and the file's name, authorised by the signed-in
// user's token from the credentials record ("access_token", else
// "id_token"). The token is only ever placed in the request header: it is
// never printed, logged or written anywhere, and neither is the address
// (it may carry a signature). The files stay where they are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/value.h"

namespace session {

// Sends the file at `path` to `url` with `headers`; returns the HTTP status
// or throws std::runtime_error on a transport failure.
using UploadTransport = std::function<long(const std::string& url, const std::string& path,
                                           const std::vector<std::string>& headers)>;

// The libcurl transport: https only, no redirects, the peer checked.
long https_put_file(const std::string& url, const std::string& path, const std::vector<std::string>& headers);

// Uploads the session files; reports on the console what it did, and never
// throws for a missing service, token or file or a failed transfer.
void uploadToAWS(const host::Value& user_credentials, const UploadTransport& transport = https_put_file);

}  // namespace session
