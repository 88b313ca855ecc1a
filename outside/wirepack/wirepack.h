#ifndef KIVO_OUTSIDE_WIREPACK_WIREPACK_H
#define KIVO_OUTSIDE_WIREPACK_WIREPACK_H
/*
 * Wirepack: builds the frames a client sends to the SMS gateway and decodes the
 * frames it receives (wire layout in PROTOCOL.md).
 *
 * Every export returns 0 on success and a WP_E_* code otherwise. Output goes to the
 * callback, which is called synchronously on the caller's thread, at most once, and
 * only on success; pointers handed to a callback are valid only during that call,
 * so it copies what it keeps. Callbacks must not throw: a callback that does makes
 * the export return WP_E_CALLBACK.
 *
 * Texts are zero-terminated UTF-16 (a null text is an argument error); a body is a
 * byte pointer with a 32-bit length.
 */
#include <stdint.h>

#ifdef __cplusplus
typedef char16_t WpChar16;
extern "C" {
#else
#include <uchar.h>
typedef char16_t WpChar16;
#endif

#define WP_OK 0
#define WP_E_ARGUMENT 1  /* null pointer, negative length, header not 10 bytes */
#define WP_E_MALFORMED 2 /* body is not a valid message of the expected kind */
#define WP_E_TOO_LARGE 3 /* frame would not fit a 32-bit body length */
#define WP_E_VERSION 4   /* header of an unknown wire version */
#define WP_E_CALLBACK 5  /* the callback threw */
#define WP_E_INTERNAL 6  /* out of memory or another failure inside the codec */

#if defined(__GNUC__)
#define WP_API __attribute__((visibility("default")))
#else
#define WP_API
#endif

/* The whole frame to send, header included. */
typedef void (*PbPacketCallback)(const uint8_t* buffer, int32_t count);
/* result 0 = accepted. */
typedef void (*PbLoginAckCallback)(int32_t result, int32_t phsLimit, int32_t normalLimit);
typedef void (*PbSubmitAckCallback)(const WpChar16* SeqId, int32_t errorCode,
                                    const WpChar16* mobiles);
typedef void (*PbDeliverReqCallback)(const WpChar16* SeqId, const WpChar16* Mobile,
                                     const WpChar16* Receiver, const WpChar16* Msg);
typedef void (*PbActiveAckCallback)(void);
/* result 0 = the gateway answered the query; balance in messages. */
typedef void (*PbQueryBalanceAckCallback)(int32_t result, int32_t balance);

WP_API int32_t PbToLoginReq(const WpChar16* UserName, const WpChar16* Password,
                            const WpChar16* KivoNumber, PbPacketCallback callback);
WP_API int32_t PbToSubmitReq(const WpChar16* msgId, const WpChar16* sender,
                             const WpChar16* mobiles, const WpChar16* msg,
                             const WpChar16* ShortName, PbPacketCallback callback);
WP_API int32_t PbToActiveReq(const WpChar16* msgId, PbPacketCallback callback);
WP_API int32_t PbToQueryBalanceReq(const WpChar16* msgId, const WpChar16* KivoNumber,
                                   PbPacketCallback callback);
WP_API int32_t PbToDeliverAck(const WpChar16* SeqId, int32_t result,
                              PbPacketCallback callback);

/* Decodes the 10-byte header. The body length is reported as sent, negative included:
   the reader rejects what it cannot read. */
WP_API int32_t PbParseHeader(const uint8_t* data, int32_t count, int32_t* commandId,
                             int32_t* bodyLength);

WP_API int32_t PbParseLoginAck(const uint8_t* body, int32_t length,
                               PbLoginAckCallback callback);
WP_API int32_t PbParseSubmitAck(const uint8_t* body, int32_t length,
                                PbSubmitAckCallback callback);
WP_API int32_t PbParseDeliverReq(const uint8_t* body, int32_t length,
                                 PbDeliverReqCallback callback);
WP_API int32_t PbParseActiveAck(const uint8_t* body, int32_t length,
                                PbActiveAckCallback callback);
WP_API int32_t PbParseQueryBalanceAck(const uint8_t* body, int32_t length,
                                      PbQueryBalanceAckCallback callback);

#ifdef __cplusplus
}
#endif

#endif
