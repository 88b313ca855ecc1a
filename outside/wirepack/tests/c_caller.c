/* Calls the codec from C, so the header and the exports stay usable without C++. */
#include "outside/wirepack/wirepack.h"

static int32_t g_balance = -1;

static void on_balance(int32_t result, int32_t balance) {
  (void)result;
  g_balance = balance;
}

/* The balance of a QueryBalanceAck body {balance: 5}, or -1 when the codec refuses it. */
int32_t wirepack_c_parse_balance(void) {
  static const uint8_t body[] = {0x10, 0x05};
  if (PbParseQueryBalanceAck(body, (int32_t)sizeof body, on_balance) != WP_OK) return -1;
  return g_balance;
}
