/**
 * @file
 * qelrtp: real-time transport over UDP/IPv4.
 *
 * The umbrella header: it gives every exported function, record, callback
 * type and status code of the library.
 */
#ifndef QELRTP_H
#define QELRTP_H

#include "qelcore.h"
#include "qelrtp_payload.h"
#include "qelrtp_playout.h"
#include "qelrtp_rtcp.h"
#include "qelrtp_rtp.h"
#include "qelrtp_srtp.h"
#include "qelrtp_types.h"

#endif
