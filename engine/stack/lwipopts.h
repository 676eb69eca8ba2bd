/* lwIP configuration for the engine: one netif over the TUN device, driven from the engine loop
 * (NO_SYS, no threads, no sockets API), IPv4 and IPv6, TCP tuned for large local transfers and
 * thousands of concurrent flows. */
#ifndef NUVANI_LWIPOPTS_H
#define NUVANI_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0
#define LWIP_TIMERS 1

/* Every allocation goes to malloc: there is no fixed pool to size for 2,000 flows, and ASan sees
 * every buffer. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 65535
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_TCP_SEG 65535
#define MEMP_NUM_REASSDATA 64
#define MEMP_NUM_FRAG_PBUF 256
#define MEMP_NUM_SYS_TIMEOUT 16
#define PBUF_POOL_SIZE 64
#define PBUF_POOL_BUFSIZE 1600

/* Link: a TUN device carries bare IP packets, so there is neither Ethernet nor ARP nor ND. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_NUM_ADDRESSES 3
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
/* UDP datagrams up to 65,535 bytes arrive fragmented at the adapter's MTU and leave the same way. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* 64-bit pointers do not fit the reassembly helper into the fragment header. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_DEFAULT_TTL 64

/* Accept TCP connections and UDP datagrams to any destination and answer from it (see
 * any_address.patch). */
#define LWIP_ACCEPT_ANY_DEST 1
#define SO_REUSE 1
/* A program that opens thousands of connections to one server reuses its ports within seconds,
 * while our side of a connection we closed first still waits out TIME-WAIT: take such a SYN as a
 * new connection, as other stacks do (see timewait_syn.patch). */
#define LWIP_TIMEWAIT_ACCEPT_SYN 1

/* TCP. The two TCP settings the engine is specified with map onto lwIP as follows:
 *  - "moderate receive buffer on": lwIP has no auto-tuned receive buffer; the nearest is a large
 *    fixed window (TCP_WND) that is re-opened only as the relay hands bytes on (tcp_recved after
 *    they left for the phone), with window updates as soon as a quarter of it is free. The window
 *    thereby follows what the far side actually drains instead of a fixed allotment of memory.
 *  - "send buffer 4096 / 4 MiB / 4 MiB": TCP_SND_BUF is the per-connection send buffer; it is
 *    fixed at the default and maximum, 4 MiB. The minimum has no counterpart: lwIP never shrinks
 *    the buffer. TCP_SNDLOWAT (when the relay is told there is room again) sits at a quarter.
 */
#define TCP_MSS 65495 /* upper bound only: each connection uses the netif's MTU less headers */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN 8192
#define TCP_SNDLOWAT (TCP_SND_BUF / 4)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_OVERSIZE 0
/* The sanity checks assume 16-bit windows (TCP_SNDLOWAT below 0xFFFF - 4 * MSS); with window
 * scaling the send buffer and its low-water mark are 32-bit. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_LISTEN_BACKLOG 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

/* Our own checksum routine (chksum.c), and sent segments summed while tcp_write copies them, so
 * a bulk transfer reads its payload once per direction. */
#include "chksum.h"
#define LWIP_CHKSUM nuvani_chksum
#define LWIP_CHECKSUM_ON_COPY 1
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_GEN_ICMP6 1

/* Counters behind the engine's "stack" log line. */
#define LWIP_STATS 1
#define LWIP_STATS_LARGE 1
#define LWIP_STATS_DISPLAY 0
#define LINK_STATS 1
#define IP_STATS 1
#define IP6_STATS 1
#define TCP_STATS 1
#define UDP_STATS 1
#define ICMP_STATS 1
#define ICMP6_STATS 1
#define IPFRAG_STATS 1
#define IP6_FRAG_STATS 1
#define MIB2_STATS 1
#define MEM_STATS 0
#define MEMP_STATS 0
#define SYS_STATS 0
#define ND6_STATS 0
#define MLD6_STATS 0
#define ETHARP_STATS 0
#define IGMP_STATS 0

#define LWIP_DEBUG 0
#define LWIP_NOASSERT_ON_ERROR 1

#endif /* NUVANI_LWIPOPTS_H */
