// The stored transaction reader: any bytes are refused (leaving an
// all-zero record) or read with every text ended inside its field, and a
// transaction read back from its own packed form is the same.
#include <vector>

#include "fuzz_support.h"
#include "px_xaction.h"

namespace {

// Every text of the record that a program later prints or sends.
bool texts_terminated(const px_xaction_rec &x) {
  using tola_fuzz::terminated;
  return terminated(x.acc.card.num) && terminated(x.acc.card.edate) && terminated(x.acc.check.troutnum) &&
         terminated(x.acc.check.bankaccnum) && terminated(x.acc.check.checknum) &&
         terminated(x.acc.check.accname) && terminated(x.acc.check.product) && terminated(x.ship_zip) &&
         terminated(x.purchaseorder) && terminated(x.track1) && terminated(x.track2) &&
         terminated(x.set_merchant) && terminated(x.set_cardholder) && terminated(x.cvv2.val) &&
         terminated(x.data.retail.addr) && terminated(x.data.retail.zip) && terminated(x.data.retail.trans_id) &&
         terminated(x.data.retail.invoice) && terminated(x.data.retail.comment) &&
         terminated(x.data.retail.authnetid) && terminated(x.data.retail.cardtype) &&
         terminated(x.data.check.licensenum) && terminated(x.data.check.licensestate) && terminated(x.authcode) &&
         terminated(x.valcode) && terminated(x.retref) && terminated(x.datestamp) && terminated(x.cookie1) &&
         terminated(x.cookie2) && terminated(x.cookie3) && terminated(x.result.rcodec) &&
         terminated(x.result.rcodeiso) && terminated(x.result.authcode) && terminated(x.result.valcode) &&
         terminated(x.result.retref) && terminated(x.result.datestamp) && terminated(x.result.text) &&
         terminated(x.result.data.retail.authnetid) && terminated(x.result.data.retail.cardtype) &&
         terminated(x.result.data.retail.transid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  std::vector<char> in(data, data + size);  // exact: a read past it is caught
  static px_xaction_rec x, y, zero;
  memset(&x, 0x5A, sizeof x);  // what a caller left there
  const int r = px_xaction_unpack(in.data(), &x, static_cast<int>(in.size()));
  if (r != 1) {
    tola_fuzz::require(r == -1, "unpack returns neither 1 nor -1");
    tola_fuzz::require(memcmp(&x, &zero, sizeof x) == 0, "a refused stream leaves data in the record");
    return 0;
  }
  tola_fuzz::require(texts_terminated(x), "a text read past its field");

  static char packed[64 * 1024];
  const int n = px_xaction_pack(packed, &x, sizeof packed);
  tola_fuzz::require(n > 0, "a transaction read from a stream cannot be packed");
  tola_fuzz::require(px_xaction_unpack(packed, &y, n) == 1, "a packed transaction cannot be read back");
  tola_fuzz::require(memcmp(&x, &y, sizeof x) == 0, "the transaction changes in a round trip");
  return 0;
}
