#pragma once

#include <QSslCertificate>
#include <QSslKey>

namespace quorvane::testing {

// A certificate authority of the tests and a server certificate it signed for 127.0.0.1 and
// localhost. Made once per process; nothing outside the tests trusts it.
struct TestPki {
  QSslCertificate ca;
  QSslCertificate server_certificate;
  QSslKey server_key;
};

const TestPki& test_pki();

}  // namespace quorvane::testing
