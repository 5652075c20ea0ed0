/*
 * qelrtp: payload header packers and unpackers.
 *
 * Every packer and unpacker takes (buffer, len, info, header) and keeps no
 * state. A packer writes its header in front of info->dataOffset and lowers
 * it; an unpacker parses the header at info->dataOffset and raises it.
 */
#ifndef QELRTP_PAYLOAD_H
#define QELRTP_PAYLOAD_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Audio ----------------------------------------------------------- */

QELRTP_API int32_t rtpPCMUPack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpPCMAPack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG722Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG728Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG729Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG7231Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpPCMUUnpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpPCMAUnpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG722Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG728Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG729Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpG7231Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
QELRTP_API int32_t rtpPCMUGetHeaderLength(void);
QELRTP_API int32_t rtpPCMAGetHeaderLength(void);
QELRTP_API int32_t rtpG722GetHeaderLength(void);
QELRTP_API int32_t rtpG728GetHeaderLength(void);
QELRTP_API int32_t rtpG729GetHeaderLength(void);
QELRTP_API int32_t rtpG7231GetHeaderLength(void);

/* ---- Telephone events and tones -------------------------------------- */

typedef struct RtpDtmfEvent {
    uint32_t event;
    uint32_t end;
    uint8_t volume;
    uint32_t duration;
} RtpDtmfEvent;

typedef struct RtpDtmfTones {
    uint16_t modulation;
    uint32_t t;
    uint8_t volume;
    uint32_t duration;
    uint16_t *frequencies;
    uint32_t count;
} RtpDtmfTones;

QELRTP_API int32_t rtpDtmfEventPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfEvent *header);
QELRTP_API int32_t rtpDtmfEventUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfEvent *header);
QELRTP_API int32_t rtpDtmfEventGetHeaderLength(void);
QELRTP_API int32_t rtpDtmfTonesPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfTones *header);
QELRTP_API int32_t rtpDtmfTonesUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfTones *header);
QELRTP_API int32_t rtpDtmfTonesGetByIndex(void *buffer, uint32_t index, RtpPacketInfo *info, RtpDtmfTones *header,
                                          uint16_t *frequency);

/* ---- H.261 ----------------------------------------------------------- */

typedef struct RtpH261Header {
    uint32_t sbit;
    uint32_t ebit;
    uint32_t i;
    uint32_t v;
    uint32_t gobn;
    uint32_t mbap;
    uint32_t quant;
    uint32_t hmvd;
    uint32_t vmvd;
} RtpH261Header;

QELRTP_API int32_t rtpH261Pack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH261Header *header);
QELRTP_API int32_t rtpH261Unpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH261Header *header);
QELRTP_API int32_t rtpH261GetHeaderLength(void);

/* ---- H.263, this library's layout ------------------------------------ */

typedef struct RtpH263Header {
    uint32_t f;
    uint32_t p;
    uint32_t sbit;
    uint32_t ebit;
    uint32_t src;
    uint32_t i;
    uint32_t u;
    uint32_t s;
    uint32_t dbq;
    uint32_t trb;
    uint32_t tr;
    uint32_t gobn;
    uint32_t mba;
    uint32_t quant;
    uint32_t hmv1;
    uint32_t vmv1;
    uint32_t hmv2;
    uint32_t vmv2;
} RtpH263Header;

QELRTP_API int32_t rtpH263Pack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263Header *header);
QELRTP_API int32_t rtpH263Unpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263Header *header);
QELRTP_API int32_t rtpH263GetHeaderLength(void);

/* ---- H.263, RFC 2190 layout ------------------------------------------ */

typedef struct RtpH263aHeader {
    uint32_t f;
    uint32_t p;
    uint32_t sbit;
    uint32_t ebit;
    uint32_t src;
    uint32_t i;
    uint32_t u;
    uint32_t a;
    uint32_t s;
    uint32_t dbq;
    uint32_t trb;
    uint32_t tr;
    uint32_t gobn;
    uint32_t mba;
    uint32_t quant;
    uint32_t hmv1;
    uint32_t vmv1;
    uint32_t hmv2;
    uint32_t vmv2;
} RtpH263aHeader;

QELRTP_API int32_t rtpH263aPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263aHeader *header);
QELRTP_API int32_t rtpH263aUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263aHeader *header);
QELRTP_API int32_t rtpH263aGetHeaderLength(void);

/* ---- Far-end camera control ------------------------------------------ */

typedef struct RtpAnnexQMessage {
    uint32_t messageType;
    uint32_t pan;
    uint32_t tilt;
    uint32_t zoom;
    uint32_t focus;
    uint8_t timeout;
    uint8_t videoSource;
    uint32_t m1;
    uint32_t m0;
    uint8_t preset;
} RtpAnnexQMessage;

QELRTP_API int32_t rtpAnnexQMessagePack(void *buffer, int32_t len, RtpPacketInfo *info, RtpAnnexQMessage *header);
QELRTP_API int32_t rtpAnnexQMessageUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpAnnexQMessage *header);

#ifdef __cplusplus
}
#endif

#endif
