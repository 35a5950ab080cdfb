// Which addresses belong to the brand's hosts.
#include <gtest/gtest.h>

#include "gelmora/Shared/BrandHosts.h"

// A bare host entry admits http on 80 and https on 443. An entry with a scheme admits only that
// scheme, on its default port unless a port is given. Hosts compare without case, an ftp entry
// admits no URL, and the host is taken after any user@ prefix.
TEST(BrandHostsTest, Table) {
  const std::vector<std::string> domains = {"www.brand.test",
                                            "127.0.0.1:8123",
                                            "H5.Brand.Test",
                                            "https://secure.brand.test",
                                            "HTTPS://pay.brand.test:8443/",
                                            "ftp://ftp.brand.test"};
  const struct {
    const char* url;
    bool allowed;
  } rows[] = {
      {"http://www.brand.test/auth/x?y=1", true},
      {"https://WWW.BRAND.TEST", true},
      {"http://www.brand.test:9999/", false},  // no port given: only the scheme's own
      {"https://www.brand.test:443/", true},
      {"http://www.brand.test:443/", false},
      {"https://secure.brand.test/x", true},
      {"http://secure.brand.test/x", false},  // the brand names https
      {"https://secure.brand.test:8443/x", false},
      {"https://pay.brand.test:8443/", true},
      {"https://pay.brand.test/", false},
      {"http://pay.brand.test:8443/", false},
      {"ftp://ftp.brand.test/", false},
      {"http://ftp.brand.test/", false},
      {"http://h5.brand.test#top", true},
      {"http://127.0.0.1:8123/page", true},
      {"http://127.0.0.1:8124/page", false},  // other port
      {"http://127.0.0.1/page", false},       // default port 80, not 8123
      {"http://localhost:8123/page", false},  // same machine, other name
      {"http://www.brand.test@evil.test/", false},
      {"http://evil.test@www.brand.test/", true},
      {"http://www.brand.test.evil.test/", false},
      {"ftp://www.brand.test/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://www.brand.test:/", false},
      {"http://www.brand.test:99999/", false},
      {"http://www.brand.test:8x/", false},
      {"http://[::1]:8123/", false},
  };
  // Any malformed URL, empty port, port above 65535, non-digit port or bracketed address is
  // refused.
  for (const auto& r : rows) EXPECT_EQ(BrandHosts::allows(r.url, domains), r.allowed) << r.url;
  // An empty list, or a list holding only an empty entry, admits nothing.
  EXPECT_FALSE(BrandHosts::allows("http://www.brand.test/", {}));
  EXPECT_FALSE(BrandHosts::allows("http://www.brand.test/", {""}));
}
