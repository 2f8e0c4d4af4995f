// The local frame server of the macOS build: serves the composited video to
// local clients over a web socket on the loopback address.
//
// Only the interface lives here. No server ships with the Linux and Windows
// builds; the session builds one only where IS_MACOS is set, through the
// class bound at start-up (tests bind a recording one).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

namespace session {

class WebSocketFrameServer {
public:
    virtual ~WebSocketFrameServer() = default;
    // Begins serving on the address and port it was built with.
    virtual void start() = 0;
    // Serves one 8-bit BGR picture to the connected clients.
    virtual void send_frame(const cv::Mat& bgr) = 0;
    // Ends serving.
    virtual void stop() = 0;
};

// Builds a server for `host`, `port` and JPEG quality; starts nothing.
using FrameServerClass = std::function<std::unique_ptr<WebSocketFrameServer>(
    const std::string& host, int port, int jpeg_quality)>;

}  // namespace session
