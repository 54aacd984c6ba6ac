/*
 * Runs three workloads per round (a linked list, a matrix product, a text classifier) and chains
 * one CRC-16 through them, so the final value depends on every intermediate result and on the
 * order of the steps. Each workload first refills its static arrays from a seed derived from the
 * round number, so only the CRC passes from round to round. The arrays are shared by all calls, so
 * two runs must not overlap.
 */
#include "compute_kernel.h"

enum { kNodes = 64, kMatrix = 12, kText = 96 };

/* --- CRC-16 (CCITT, 0x1021), bitwise ------------------------------------------------- */
static uint16_t crc16(uint16_t crc, uint32_t value, unsigned bytes) {
  /* Bytes go in lowest first by shifting, so the result does not depend on the byte order of the
     machine. With `bytes` at 2 the upper half of `value` is ignored; more than 4 would shift past
     its width. */
  for (unsigned b = 0; b < bytes; ++b) {
    crc ^= (uint16_t)(((value >> (8 * b)) & 0xFFu) << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000u) ? (uint16_t)((crc << 1) ^ 0x1021u) : (uint16_t)(crc << 1);
  }
  return crc;
}

/* --- list: build, reverse, search, insertion sort -------------------------------------- */
struct node {
  struct node* next;
  int32_t key;
  int16_t data;
};

static struct node nodes[kNodes];

static struct node* list_build(uint32_t seed) {
  struct node* head = 0;
  for (int i = 0; i < kNodes; ++i) {
    seed = seed * 1103515245u + 12345u;
    nodes[i].key = (int32_t)((seed >> 8) & 0x3FF);
    nodes[i].data = (int16_t)(seed >> 20);
    /* Each node goes in front of the last, so the list starts at nodes[63] and ends at nodes[0]. */
    nodes[i].next = head;
    head = &nodes[i];
  }
  return head;
}

static struct node* list_reverse(struct node* head) {
  struct node* prev = 0;
  while (head) {
    struct node* next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

/* After the reversal a position equals the array index, unless an earlier node has the same key:
   then the smaller position is returned. */
static int32_t list_find(const struct node* head, int32_t key) {
  int32_t pos = 0;
  for (; head; head = head->next, ++pos)
    if (head->key == key) return pos;
  return -1;
}

static struct node* list_sort(struct node* head) {
  struct node* sorted = 0;
  while (head) {
    struct node* n = head;
    head = head->next;
    /* `at` points to the link to be changed, so inserting at the head needs no special case. The
       strict comparison puts a node before those with an equal key; `<=` would change their order,
       and with it the sum in bench_list. */
    struct node** at = &sorted;
    while (*at && (*at)->key < n->key) at = &(*at)->next;
    n->next = *at;
    *at = n;
  }
  return sorted;
}

static uint16_t bench_list(uint32_t seed, uint16_t crc) {
  struct node* head = list_build(seed);
  head = list_reverse(head);
  crc = crc16(crc, (uint32_t)list_find(head, nodes[seed % kNodes].key), 2);
  head = list_sort(head);
  int32_t sum = 0;
  for (const struct node* n = head; n; n = n->next) sum = sum * 3 + n->key + n->data;
  return crc16(crc, (uint32_t)sum, 4);
}

/* --- matrix: C = A * B, then sums with a threshold ------------------------------------- */
static int16_t ma[kMatrix][kMatrix], mb[kMatrix][kMatrix];
static int32_t mc[kMatrix][kMatrix];

static uint16_t bench_matrix(uint32_t seed, uint16_t crc) {
  for (int i = 0; i < kMatrix; ++i)
    for (int j = 0; j < kMatrix; ++j) {
      seed = seed * 1664525u + 1013904223u;
      /* Entries lie in -128..127, so a sum of 12 products is at most 12 * 16384 = 196608 and fits
         easily in 32 bits. */
      ma[i][j] = (int16_t)((seed >> 16) & 0xFF) - 128;
      mb[i][j] = (int16_t)((seed >> 8) & 0xFF) - 128;
    }
  for (int i = 0; i < kMatrix; ++i)
    for (int j = 0; j < kMatrix; ++j) {
      int32_t s = 0;
      for (int k = 0; k < kMatrix; ++k) s += (int32_t)ma[i][k] * mb[k][j];
      mc[i][j] = s;
    }
  int32_t over = 0, total = 0;
  for (int i = 0; i < kMatrix; ++i)
    for (int j = 0; j < kMatrix; ++j) {
      total += mc[i][j] >> 4;
      if (mc[i][j] > 1000) ++over;
    }
  crc = crc16(crc, (uint32_t)total, 4);
  return crc16(crc, (uint32_t)over, 2);
}

/* --- state machine: classify the words of a text --------------------------------------- */
enum state { kStart, kInt, kFrac, kExpSign, kExp, kInvalid, kStates };

static char text[kText];

static void text_build(uint32_t seed) {
  /* Exactly 16 characters, so the 4-bit index reaches each of them and never the terminating zero. */
  static const char alphabet[] = "0123456789.e-+ x";
  for (int i = 0; i < kText; ++i) {
    seed = seed * 22695477u + 1u;
    text[i] = alphabet[(seed >> 16) & 0xF];
  }
}

static uint16_t bench_state(uint32_t seed, uint16_t crc) {
  unsigned counts[kStates] = {0};
  text_build(seed);
  enum state s = kStart;
  /* One step past the text, a made-up space closes the last word so that it is counted too. */
  for (int i = 0; i <= kText; ++i) {
    const char c = i < kText ? text[i] : ' ';
    if (c == ' ') {
      /* The state at the space is the word's class: "-1.5e+3" goes through kInt, kFrac and
         kExpSign and is counted under kExp. A space right after another counts under kStart. */
      ++counts[s];
      s = kStart;
      continue;
    }
    const int digit = c >= '0' && c <= '9';
    switch (s) {
      case kStart: s = digit ? kInt : (c == '-' || c == '+') ? kInt : kInvalid; break;
      case kInt: s = digit ? kInt : c == '.' ? kFrac : c == 'e' ? kExpSign : kInvalid; break;
      case kFrac: s = digit ? kFrac : c == 'e' ? kExpSign : kInvalid; break;
      case kExpSign: s = (digit || c == '-' || c == '+') ? kExp : kInvalid; break;
      case kExp: s = digit ? kExp : kInvalid; break;
      /* kInvalid holds until the next space. */
      default: break;
    }
  }
  for (int i = 0; i < kStates; ++i) crc = crc16(crc, counts[i], 2);
  return crc;
}

uint16_t compute_run(uint32_t iterations) {
  uint16_t crc = 0xFFFF;
  for (uint32_t r = 0; r < iterations; ++r) {
    crc = bench_list(r + 1, crc);
    crc = bench_matrix(r + 7, crc);
    crc = bench_state(r + 13, crc);
  }
  return crc;
}
