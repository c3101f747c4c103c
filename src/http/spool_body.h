// A request body type that writes what it receives to a Spool (core/spool.h):
// memory up to its threshold, then an unlinked temporary file.
#pragma once

#include "core/spool.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <boost/optional.hpp>

namespace nq::http {

struct SpoolBody {
  using value_type = Spool;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        if (body_.Append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          ec = std::make_error_code(std::errc::no_space_on_device);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace nq::http
