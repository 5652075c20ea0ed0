/**
 * @file
 * qelrtp: payload header packers and unpackers.
 *
 * The headers that stand between the RTP fixed header and the media: the
 * static audio payload types, RFC 2833 telephone events and tones, H.261
 * (RFC 2032), H.263 in this library's own layout and in the RFC 2190 layout,
 * and H.281 far-end camera control messages.
 *
 * Every packer and unpacker takes (buffer, len, info, header), does no I/O,
 * keeps no state and allocates nothing; `len` is read by none of them.
 *
 * Sending: put the media at some offset of the buffer with at least the
 * format's header length of free room in front of it (rtpXxxGetHeaderLength,
 * or the sizes given below for tones and camera control), set
 * info->dataOffset to that offset, call the packer, then rtpWrite. A packer
 * writes its header in front of info->dataOffset and lowers it by the
 * header's size; it does not check that the room is there. Packers never
 * fail and always return 0.
 *
 * Receiving: after rtpRead, info->dataOffset is where the payload header
 * begins and info->length is the end of the packet, counted from the start
 * of the buffer. An unpacker parses the header at info->dataOffset, fills the
 * record and raises info->dataOffset past the header, so that the media runs
 * from info->dataOffset to info->length. It never reads a byte at or beyond
 * info->length nor in front of the buffer: a packet too short for its header
 * (or an info whose dataOffset is negative or past the end) gives RTP_ERROR
 * with the record, info and the buffer left as they were. The video
 * unpackers convert the header words they read to host order in place, so a
 * buffer is parsed once.
 *
 * Fields are unsigned; a packer sends the low bits of each field that fit
 * its width, and an unpacker gives them back without sign extension (a
 * 5-bit motion vector of -1 comes back as 31).
 *
 * Threads: no function here keeps state. Calls on different packets and
 * records may run on any threads at once; a packet, its info and its record
 * are used by one call at a time.
 */
#ifndef QELRTP_PAYLOAD_H
#define QELRTP_PAYLOAD_H

#include <stdint.h>

#include "qelrtp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Audio ----------------------------------------------------------- */

/*
 * G.711 u-law (PCMU), G.711 A-law (PCMA), G.722, G.728, G.729 and G.723.1
 * carry no payload header: the media follows the RTP header directly.
 *
 * rtpXxxPack sets info->payloadType to the format's static payload type
 * (PCMU 0, G.723.1 4, PCMA 8, G.722 9, G.728 15, G.729 18) and returns 0.
 * Nothing else in info and no byte of the buffer changes; buffer, len and
 * header are not used (header may be NULL).
 *
 * rtpXxxUnpack returns 0 and changes nothing: after rtpRead the media
 * already begins at info->dataOffset. It does not compare info->payloadType
 * with the format's number.
 *
 * rtpXxxGetHeaderLength returns the room to leave in front of the media: the
 * 12 bytes of the RTP fixed header (rtpGetHeaderLength).
 */
/** G.711 u-law: sets info->payloadType to 0; returns 0. */
QELRTP_API int32_t rtpPCMUPack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.711 A-law: sets info->payloadType to 8; returns 0. */
QELRTP_API int32_t rtpPCMAPack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.722: sets info->payloadType to 9; returns 0. */
QELRTP_API int32_t rtpG722Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.728: sets info->payloadType to 15; returns 0. */
QELRTP_API int32_t rtpG728Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.729: sets info->payloadType to 18; returns 0. */
QELRTP_API int32_t rtpG729Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.723.1: sets info->payloadType to 4; returns 0. */
QELRTP_API int32_t rtpG7231Pack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.711 u-law: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpPCMUUnpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.711 A-law: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpPCMAUnpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.722: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpG722Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.728: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpG728Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.729: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpG729Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.723.1: nothing to parse; returns 0 and changes nothing. */
QELRTP_API int32_t rtpG7231Unpack(void *buffer, int32_t len, RtpPacketInfo *info, void *header);
/** G.711 u-law: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpPCMUGetHeaderLength(void);
/** G.711 A-law: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpPCMAGetHeaderLength(void);
/** G.722: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpG722GetHeaderLength(void);
/** G.728: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpG728GetHeaderLength(void);
/** G.729: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpG729GetHeaderLength(void);
/** G.723.1: the room in front of the media, 12 (the RTP fixed header). */
QELRTP_API int32_t rtpG7231GetHeaderLength(void);

/* ---- Telephone events and tones -------------------------------------- */

/*
 * RFC 2833 payloads, written and read byte by byte, most significant byte
 * first. Neither packer sets info->payloadType: the application sets the
 * dynamic payload type it has agreed for them.
 */

/** A named telephone event such as a DTMF digit. */
typedef struct RtpDtmfEvent {
    uint32_t event;    /**< event code; low 8 bits sent */
    uint32_t end;      /**< E: the event has ended; lowest bit sent, 0 or 1 on receipt */
    uint8_t volume;    /**< low 6 bits sent */
    uint32_t duration; /**< low 16 bits sent */
} RtpDtmfEvent;

/** A tone: modulation, volume and duration, then a list of frequencies. */
typedef struct RtpDtmfTones {
    uint16_t modulation;   /**< low 9 bits sent */
    uint32_t t;            /**< T flag; lowest bit sent, 0 or 1 on receipt */
    uint8_t volume;        /**< low 6 bits sent */
    uint32_t duration;     /**< low 16 bits sent */
    uint16_t *frequencies; /**< packing only: the caller's array; low 12 bits of each sent */
    uint32_t count;        /**< packing: entries in frequencies; unpacking: 16-bit slots received */
} RtpDtmfTones;

/**
 * Writes the 4-byte event payload (event, E, R = 0, volume, duration) in
 * front of info->dataOffset and lowers it by 4. Leave 16 bytes of room in
 * front of the media for it and the RTP header. Returns 0.
 */
QELRTP_API int32_t rtpDtmfEventPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfEvent *header);

/**
 * Reads the 4-byte event payload at info->dataOffset into *header (the R bit
 * is ignored) and raises info->dataOffset by 4. The buffer and info->length
 * are not changed.
 *
 * Returns 0, or RTP_ERROR when fewer than 4 bytes lie between
 * info->dataOffset and info->length; *header and info are then unchanged.
 */
QELRTP_API int32_t rtpDtmfEventUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfEvent *header);

/** Returns 16: the RTP fixed header and the event payload. */
QELRTP_API int32_t rtpDtmfEventGetHeaderLength(void);

/**
 * Writes the tone payload in front of info->dataOffset and lowers it by
 * 4 + 4 * ((count + 1) / 2): the 4-byte head, then one 16-bit slot per
 * frequency (upper four bits 0), the list completed to a whole 32-bit word.
 * With an odd count the completing slot keeps what the buffer held there.
 * Leave 16 + 4 * ((count + 1) / 2) bytes of room in front of the media for
 * it and the RTP header; there is no header-length function for tones.
 * header->frequencies must hold header->count entries. Returns 0.
 */
QELRTP_API int32_t rtpDtmfTonesPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfTones *header);

/**
 * Reads the 4-byte tone head at info->dataOffset into modulation, t, volume
 * and duration, raises info->dataOffset by 4 to the first frequency slot,
 * and sets header->count to the number of whole 16-bit slots between there
 * and the end of the packet (a completing slot of an odd list included).
 * info->length is then replaced by that same count: it no longer holds a
 * byte count. The frequencies stay in the buffer; read them with
 * rtpDtmfTonesGetByIndex. header->frequencies is not set.
 *
 * The count follows the bytes really received, so a CSRC list or a header
 * extension in front of the tone payload does not change it.
 *
 * Returns 0, or RTP_ERROR when fewer than 4 bytes lie between
 * info->dataOffset and info->length; *header and info are then unchanged.
 */
QELRTP_API int32_t rtpDtmfTonesUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpDtmfTones *header);

/**
 * Gives in *frequency the 12-bit frequency in slot `index` of a tone payload
 * unpacked by rtpDtmfTonesUnpack; call it with the same buffer, info and
 * record, before anything else moves info->dataOffset. The four reserved bits
 * of the slot are dropped, so the value never exceeds 4095.
 *
 * Returns 0, or RTP_ERROR_OUT_OF_RANGE (-5) when index is not below both
 * header->count and info->length (the slot count the unpacker left in each),
 * or info->dataOffset or info->length is negative; *frequency is then
 * unchanged.
 */
QELRTP_API int32_t rtpDtmfTonesGetByIndex(void *buffer, uint32_t index, RtpPacketInfo *info, RtpDtmfTones *header,
                                          uint16_t *frequency);

/* ---- H.261 ----------------------------------------------------------- */

/** The H.261 payload header of RFC 2032; only the low bits of each width are sent. */
typedef struct RtpH261Header {
    uint32_t sbit;  /**< 3 bits: bits to ignore at the start of the first data byte */
    uint32_t ebit;  /**< 3 bits: bits to ignore at the end of the last data byte */
    uint32_t i;     /**< 1 bit: intra-coded blocks only */
    uint32_t v;     /**< 1 bit: motion vectors may be used */
    uint32_t gobn;  /**< 4 bits: GOB number at the start; 0 when the packet starts with a GOB header */
    uint32_t mbap;  /**< 5 bits: macroblock address predictor */
    uint32_t quant; /**< 5 bits: quantizer in effect before the packet */
    uint32_t hmvd;  /**< 5 bits: horizontal motion vector data, two's complement pattern */
    uint32_t vmvd;  /**< 5 bits: vertical motion vector data, two's complement pattern */
} RtpH261Header;

/**
 * Writes the 4-byte H.261 header in front of info->dataOffset, lowers it by
 * 4 and sets info->payloadType to 31. When header->gobn is 0 the packet
 * starts with a GOB header, and MBAP, QUANT, HMVD and VMVD go out as 0
 * whatever the record holds. Leave rtpH261GetHeaderLength() bytes of room in
 * front of the media. Returns 0.
 */
QELRTP_API int32_t rtpH261Pack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH261Header *header);

/**
 * Reads the 4-byte H.261 header at info->dataOffset into all nine fields,
 * whatever GOBN is, raises info->dataOffset by 4 and leaves the header word
 * converted to host order in the buffer. info->payloadType and info->length
 * are not changed.
 *
 * Returns 0, or RTP_ERROR when fewer than 4 bytes lie between
 * info->dataOffset and info->length; record, info and buffer are then
 * unchanged.
 */
QELRTP_API int32_t rtpH261Unpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH261Header *header);

/** Returns 16: the RTP fixed header and the H.261 header. */
QELRTP_API int32_t rtpH261GetHeaderLength(void);

/* ---- H.263, this library's layout ------------------------------------ */

/**
 * H.263 payload header in this library's own layout. F and P choose the
 * mode as in RFC 2190: F 0 mode A (4 bytes, with the PB-frame fields when P
 * is 1), F 1 P 0 mode B (8 bytes), F 1 P 1 mode C (12 bytes). Unlike RFC
 * 2190, I, U and S sit at bits 15-13 of the first word in every mode, there
 * is no A flag, GOBN is at bits 12-8 and MBA has 8 bits, and the four
 * predictors have 8 bits each. Only peers of this library read it; for other
 * peers use the RFC 2190 layout (rtpH263aPack).
 */
typedef struct RtpH263Header {
    uint32_t f;     /**< 1 bit: 0 mode A, 1 modes B and C */
    uint32_t p;     /**< 1 bit: PB frames; with f, 1 selects mode C */
    uint32_t sbit;  /**< 3 bits */
    uint32_t ebit;  /**< 3 bits */
    uint32_t src;   /**< 3 bits: source format */
    uint32_t i;     /**< 1 bit: 0 intra, 1 inter */
    uint32_t u;     /**< 1 bit: unrestricted motion vectors */
    uint32_t s;     /**< 1 bit: syntax-based arithmetic coding */
    uint32_t dbq;   /**< 2 bits, PB frames only */
    uint32_t trb;   /**< 3 bits, PB frames only */
    uint32_t tr;    /**< 8 bits, PB frames only */
    uint32_t gobn;  /**< 5 bits, modes B and C */
    uint32_t mba;   /**< 8 bits, modes B and C */
    uint32_t quant; /**< 5 bits, modes B and C */
    uint32_t hmv1;  /**< 8 bits, modes B and C */
    uint32_t vmv1;  /**< 8 bits, modes B and C */
    uint32_t hmv2;  /**< 8 bits, modes B and C */
    uint32_t vmv2;  /**< 8 bits, modes B and C */
} RtpH263Header;

/**
 * Writes the header of the mode that f and p select in front of
 * info->dataOffset, lowers it by 4, 4, 8 or 12 bytes, and sets
 * info->payloadType to 34. Pass f and p as 0 or 1: any nonzero value chooses
 * the words, but only the lowest bit is sent as the flag, so f 2 writes mode
 * B words that a receiver reads as mode A. Leave rtpH263GetHeaderLength()
 * bytes of room in front of the media. Returns 0.
 */
QELRTP_API int32_t rtpH263Pack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263Header *header);

/**
 * Reads the header at info->dataOffset, whatever its mode, raises
 * info->dataOffset past it and leaves its words converted to host order in
 * the buffer. Fields of words the mode does not carry keep their values: in
 * mode A gobn, mba, quant and the four predictors; with P 0 dbq, trb and tr.
 * info->payloadType and info->length are not changed.
 *
 * Returns 0, or RTP_ERROR when the packet ends before the header of the mode
 * its first word announces does; record, info and buffer are then unchanged.
 */
QELRTP_API int32_t rtpH263Unpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263Header *header);

/** Returns 24: the RTP fixed header and the largest (mode C) header, whatever mode is used. */
QELRTP_API int32_t rtpH263GetHeaderLength(void);

/* ---- H.263, RFC 2190 layout ------------------------------------------ */

/** H.263 payload header in the layout of RFC 2190, modes A, B and C. */
typedef struct RtpH263aHeader {
    uint32_t f;     /**< 1 bit: 0 mode A, 1 modes B and C */
    uint32_t p;     /**< 1 bit: PB frames; with f, 1 selects mode C */
    uint32_t sbit;  /**< 3 bits */
    uint32_t ebit;  /**< 3 bits */
    uint32_t src;   /**< 3 bits: source format */
    uint32_t i;     /**< 1 bit: 0 intra, 1 inter */
    uint32_t u;     /**< 1 bit: unrestricted motion vectors */
    uint32_t a;     /**< 1 bit: advanced prediction */
    uint32_t s;     /**< 1 bit: syntax-based arithmetic coding */
    uint32_t dbq;   /**< 2 bits, PB frames only */
    uint32_t trb;   /**< 3 bits, PB frames only */
    uint32_t tr;    /**< 8 bits, PB frames only */
    uint32_t gobn;  /**< 5 bits, modes B and C */
    uint32_t mba;   /**< 9 bits, modes B and C */
    uint32_t quant; /**< 5 bits, modes B and C */
    uint32_t hmv1;  /**< 7 bits, modes B and C */
    uint32_t vmv1;  /**< 7 bits, modes B and C */
    uint32_t hmv2;  /**< 7 bits, modes B and C */
    uint32_t vmv2;  /**< 7 bits, modes B and C */
} RtpH263aHeader;

/**
 * Writes the RFC 2190 header of the mode that f and p select in front of
 * info->dataOffset, lowers it by 4, 4, 8 or 12 bytes, and sets
 * info->payloadType to 34. Reserved bits go out as 0. Pass f and p as 0 or
 * 1, as for rtpH263Pack. Leave rtpH263aGetHeaderLength() bytes of room in
 * front of the media. Returns 0.
 */
QELRTP_API int32_t rtpH263aPack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263aHeader *header);

/**
 * Reads the RFC 2190 header at info->dataOffset, whatever its mode, raises
 * info->dataOffset past it and leaves its words converted to host order in
 * the buffer. Reserved bits are not read. Fields of words the mode does not
 * carry keep their values: in mode A gobn, mba, quant and the four
 * predictors; with P 0 dbq, trb and tr. info->payloadType and info->length
 * are not changed.
 *
 * Returns 0, or RTP_ERROR when the packet ends before the header of the mode
 * its first word announces does; record, info and buffer are then unchanged.
 */
QELRTP_API int32_t rtpH263aUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpH263aHeader *header);

/** Returns 24: the RTP fixed header and the largest (mode C) header, whatever mode is used. */
QELRTP_API int32_t rtpH263aGetHeaderLength(void);

/* ---- Far-end camera control ------------------------------------------ */

/**
 * An H.281 far-end camera control message. Codes: 1 START ACTION (pan,
 * tilt, zoom, focus, timeout; 3 bytes), 2 CONTINUE ACTION and 3 STOP ACTION
 * (pan, tilt, zoom, focus), 4 SELECT VIDEO SOURCE and 5 VIDEO SOURCE
 * SWITCHED (videoSource, m1, m0), 6 STORE AS PRESET and 7 ACTIVATE PRESET
 * (preset); each but START ACTION is 2 bytes, and so is any other code,
 * which carries no fields. Only the fields of the message's code are read by
 * the packer or written by the unpacker.
 */
typedef struct RtpAnnexQMessage {
    uint32_t messageType; /**< message code; low 8 bits sent */
    uint32_t pan;         /**< 2 bits: high bit motion wanted, low bit its direction */
    uint32_t tilt;        /**< 2 bits, as pan */
    uint32_t zoom;        /**< 2 bits, as pan */
    uint32_t focus;       /**< 2 bits, as pan */
    uint8_t timeout;      /**< 4 bits, START ACTION */
    uint8_t videoSource;  /**< 4 bits */
    uint32_t m1;          /**< 1 bit */
    uint32_t m0;          /**< 1 bit */
    uint8_t preset;       /**< 4 bits */
} RtpAnnexQMessage;

/**
 * Writes the message in front of info->dataOffset and lowers it by 3 for
 * START ACTION, by 2 otherwise. The form follows the whole 32-bit
 * messageType, so 257 sends code byte 1 in the 2-byte form of an unknown
 * code. For a code outside 1 to 7 the second byte keeps what the buffer
 * held. Neither info->payloadType nor info->length is touched. Leave 15
 * bytes of room for START ACTION and the RTP header, 14 for the others.
 * Returns 0.
 */
QELRTP_API int32_t rtpAnnexQMessagePack(void *buffer, int32_t len, RtpPacketInfo *info, RtpAnnexQMessage *header);

/**
 * Reads one message at info->dataOffset into the fields of its code and
 * raises info->dataOffset by 3 for START ACTION, by 2 otherwise; for a code
 * outside 1 to 7 only messageType is set. Reserved bits are ignored and the
 * buffer is not changed.
 *
 * Returns 0, or RTP_ERROR when the packet ends before the message does (2
 * bytes, 3 for START ACTION); record and info are then unchanged.
 */
QELRTP_API int32_t rtpAnnexQMessageUnpack(void *buffer, int32_t len, RtpPacketInfo *info, RtpAnnexQMessage *header);

#ifdef __cplusplus
}
#endif

#endif
