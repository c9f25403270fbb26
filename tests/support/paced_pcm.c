/* A sound device for tests that runs at real time: an ALSA external PCM whose
 * clock is CLOCK_MONOTONIC. Playback consumes frames at the stream's rate and
 * capture produces them at that rate, so a blocking write or read waits just
 * as it would on a sound card, with the buffer, periods and start threshold
 * that the application set up. A playback that falls behind its clock
 * underruns and a capture that is not read overruns, as on real hardware.
 *
 * Configuration (.asoundrc):
 *   pcm_type.qevpaced { lib "/path/to/this/module.so" }
 *   pcm.NAME { type qevpaced  record "/path/rec"  infile "/path/in.raw"
 *              leap "/path/leap"  frozen 1 }
 * All fields are optional. With frozen the clock never moves once started:
 * playback then takes what fits into its buffer and nothing more, as a card
 * whose clock stopped; a playback write that fills the buffer is recorded
 * as FULL. Capture reads 16-bit samples from infile (one
 * frame after the other from the stream's opening; silence after its end).
 * Playback appends what is written to record, with its time (the layout is
 * in paced_device.h, which also reads it).
 * A capture opening reads leap, when it holds "FRAMES MS": once the reader
 * has taken FRAMES frames, the clock jumps MS milliseconds ahead, once, just
 * as if the reader had come MS late; a ring too small for that overruns.
 * fault names a file read at every call, so that a test switches the device
 * at any moment: "hang" blocks every call (the opening too) until the file
 * says otherwise; "die" fails every call and every opening with ENODEV, as
 * a device unplugged; "failopen" fails only openings. Each refused call
 * appends "DEAD" to calls, each hung call "HANG", and each refused or hung
 * opening "NOPN" or "HOPN" (4 bytes each), so a test sees where the device
 * holds its caller and counts the tries made on a failing device.
 *
 * Single-threaded like any PCM handle: alsa-lib calls it under its own lock. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* One record of the recording; WRIT records are followed by their samples. */
struct paced_rec {
  char tag[4];       /* OPEN, PREP, STRT, WRIT, FULL, XRUN, STOP */
  uint32_t frames;   /* WRIT: frames that follow */
  int64_t ns;        /* CLOCK_MONOTONIC when it happened */
  int64_t pos;       /* stream position in frames since the last PREP */
  uint32_t rate;
  uint32_t channels;
};

typedef struct {
  snd_pcm_ioplug_t io;
  int tfd;          /* timerfd: the poll descriptor */
  int rec_fd;       /* recording, -1 when none */
  int in_fd;        /* capture source, -1 when none */
  int running;
  int64_t start_ns; /* clock time of position start_pos */
  uint64_t start_pos;
  uint64_t hw;      /* frames consumed or produced since the last prepare */
  uint64_t in_base; /* capture frames taken before the last prepare */
  uint64_t leap_at; /* capture: frames taken when the clock leaps */
  int64_t leap_ns;  /* how far it leaps; 0 once done or when none */
  snd_pcm_uframes_t avail_min;
  int frozen;       /* the clock stands still */
  char* fault;      /* the fault file, NULL when none */
  char* calls;      /* where refused calls are counted, NULL when none */
} paced_t;

enum { F_NONE, F_HANG, F_DIE, F_FAILOPEN };

static int fault_now(const char* path) {
  if (!path) return F_NONE;
  char buf[16] = {0};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return F_NONE;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return F_NONE;
  if (!strncmp(buf, "hang", 4)) return F_HANG;
  if (!strncmp(buf, "die", 3)) return F_DIE;
  if (!strncmp(buf, "failopen", 8)) return F_FAILOPEN;
  return F_NONE;
}

static void count_call(const char* calls, const char* tag) {
  if (!calls) return;
  const int fd = open(calls, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, tag, 4);
  (void)w;
  close(fd);
}

/* Waits out a hang; then the fault that holds (never F_HANG). */
static int fault_after_hang(const char* path, const char* calls, const char* hang_tag) {
  int f;
  int told = 0;
  while ((f = fault_now(path)) == F_HANG) {
    if (!told && hang_tag) count_call(calls, hang_tag);
    told = 1;
    const struct timespec ts = {0, 5 * 1000000L};
    nanosleep(&ts, NULL);
  }
  return f;
}

/* 0, or -ENODEV for a call on a device that died. */
static int fault_call(paced_t* p) {
  if (!p->fault) return 0;
  if (fault_after_hang(p->fault, p->calls, "HANG") != F_DIE) return 0;
  count_call(p->calls, "DEAD");
  return -ENODEV;
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void rec_write(paced_t* p, const char* tag, int64_t pos, const void* data, uint32_t frames) {
  if (p->rec_fd < 0) return;
  struct paced_rec r;
  memcpy(r.tag, tag, 4);
  r.frames = frames;
  r.ns = now_ns();
  r.pos = pos;
  r.rate = p->io.rate;
  r.channels = p->io.channels;
  const size_t bytes = (size_t)frames * p->io.channels * 2;
  char* buf = malloc(sizeof r + bytes);
  if (!buf) return;
  memcpy(buf, &r, sizeof r);
  if (bytes) memcpy(buf + sizeof r, data, bytes);
  /* One write per record: O_APPEND keeps records whole. */
  ssize_t w = write(p->rec_fd, buf, sizeof r + bytes);
  (void)w;
  free(buf);
}

/* Frames the clock has reached, from the stream's start. */
static uint64_t clock_pos(const paced_t* p) {
  if (p->frozen) return p->start_pos;
  const int64_t el = now_ns() - p->start_ns;
  if (el <= 0) return p->start_pos;
  return p->start_pos + (uint64_t)((__int128)el * p->io.rate / 1000000000LL);
}

/* Updates hw from the clock; -EPIPE on an underrun or overrun. */
static int update(paced_t* p) {
  if (!p->running) return 0;
  if (p->leap_ns && p->in_base + p->io.appl_ptr >= p->leap_at) {
    p->start_ns -= p->leap_ns;
    p->leap_ns = 0;
  }
  const uint64_t c = clock_pos(p);
  const uint64_t appl = p->io.appl_ptr;
  if (p->io.stream == SND_PCM_STREAM_PLAYBACK) {
    if (c > appl) {
      p->hw = appl;
      return -EPIPE;
    }
  } else if (c > appl + p->io.buffer_size) {
    p->hw = appl + p->io.buffer_size;
    return -EPIPE;
  }
  p->hw = c;
  return 0;
}

static snd_pcm_sframes_t avail_now(const paced_t* p) {
  const int64_t appl = (int64_t)p->io.appl_ptr;
  if (p->io.stream == SND_PCM_STREAM_PLAYBACK) return (int64_t)p->io.buffer_size - (appl - (int64_t)p->hw);
  return (int64_t)p->hw - appl;
}

/* Arms the timer for the moment avail reaches avail_min (at once when it has). */
static void arm(paced_t* p) {
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  int64_t at = 1; /* a time long past: readable at once */
  const snd_pcm_uframes_t need = p->avail_min ? p->avail_min : 1;
  if (avail_now(p) < (snd_pcm_sframes_t)need) {
    if (!p->running) {
      /* A capture that has not started never becomes ready by itself. */
      timerfd_settime(p->tfd, TFD_TIMER_ABSTIME, &its, NULL);
      return;
    }
    const uint64_t target = p->io.stream == SND_PCM_STREAM_PLAYBACK
                                ? p->io.appl_ptr + need - p->io.buffer_size
                                : p->io.appl_ptr + need;
    at = p->start_ns + (int64_t)((__int128)(target - p->start_pos) * 1000000000LL / p->io.rate) + 1;
  }
  its.it_value.tv_sec = at / 1000000000LL;
  its.it_value.tv_nsec = at % 1000000000LL;
  timerfd_settime(p->tfd, TFD_TIMER_ABSTIME, &its, NULL);
}

static int paced_start(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (fault_call(p)) return -ENODEV;
  p->start_ns = now_ns();
  p->start_pos = p->hw;
  p->running = 1;
  rec_write(p, "STRT", (int64_t)p->hw, NULL, 0);
  arm(p);
  return 0;
}

static int paced_stop(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (fault_call(p)) return -ENODEV;
  update(p);
  p->running = 0;
  rec_write(p, "STOP", (int64_t)p->hw, NULL, 0);
  arm(p);
  return 0;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (fault_call(p)) return -ENODEV;
  if (update(p) < 0) {
    rec_write(p, "XRUN", (int64_t)p->hw, NULL, 0);
    return -EPIPE;
  }
  return (snd_pcm_sframes_t)p->hw;
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t* p = io->private_data;
  if (fault_call(p)) return -ENODEV;
  char* base = (char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  const size_t frame_bytes = (size_t)io->channels * 2;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    rec_write(p, "WRIT", (int64_t)io->appl_ptr, base, (uint32_t)size);
    if (io->appl_ptr + size >= p->hw + io->buffer_size) rec_write(p, "FULL", (int64_t)(io->appl_ptr + size), NULL, 0);
  } else {
    /* The frame number of the area's first frame, from the buffer offset. */
    const snd_pcm_uframes_t appl = io->appl_ptr;
    const snd_pcm_uframes_t ahead = (offset + io->buffer_size - appl % io->buffer_size) % io->buffer_size;
    const uint64_t frame = p->in_base + appl + ahead;
    size_t got = 0;
    if (p->in_fd >= 0) {
      const ssize_t r = pread(p->in_fd, base, size * frame_bytes, (off_t)(frame * frame_bytes));
      if (r > 0) got = (size_t)r;
    }
    if (got < size * frame_bytes) memset(base + got, 0, size * frame_bytes - got);
  }
  return (snd_pcm_sframes_t)size;
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (fault_call(p)) return -ENODEV;
  if (io->stream == SND_PCM_STREAM_CAPTURE) p->in_base += p->hw;
  p->hw = 0;
  p->running = 0;
  if (!p->avail_min) p->avail_min = io->period_size;
  rec_write(p, "PREP", 0, NULL, 0);
  arm(p);
  return 0;
}

static int paced_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  paced_t* p = io->private_data;
  snd_pcm_uframes_t v = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) p->avail_min = v;
  return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents) {
  paced_t* p = io->private_data;
  (void)pfd;
  (void)nfds;
  if (fault_call(p)) {
    *revents = POLLERR;
    return -ENODEV;
  }
  uint64_t expirations;
  ssize_t r = read(p->tfd, &expirations, sizeof expirations);
  (void)r;
  *revents = 0;
  if (update(p) < 0) {
    *revents = POLLERR;
    arm(p);
    return 0;
  }
  const snd_pcm_uframes_t need = p->avail_min ? p->avail_min : 1;
  if (avail_now(p) >= (snd_pcm_sframes_t)need)
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  arm(p);
  return 0;
}

static int paced_close(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (p->tfd >= 0) close(p->tfd);
  if (p->rec_fd >= 0) close(p->rec_fd);
  if (p->in_fd >= 0) close(p->in_fd);
  free(p->fault);
  free(p->calls);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callback = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .prepare = paced_prepare,
    .sw_params = paced_sw_params,
    .poll_revents = paced_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(qevpaced) {
  (void)root;
  const char* record = NULL;
  const char* infile = NULL;
  const char* leap = NULL;
  const char* fault = NULL;
  const char* calls = NULL;
  int frozen = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "record")) {
      if (snd_config_get_string(n, &record) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "infile")) {
      if (snd_config_get_string(n, &infile) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "leap")) {
      if (snd_config_get_string(n, &leap) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "fault")) {
      if (snd_config_get_string(n, &fault) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "calls")) {
      if (snd_config_get_string(n, &calls) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "frozen")) {
      long v = 0;
      if (snd_config_get_integer(n, &v) < 0) return -EINVAL;
      frozen = v != 0;
      continue;
    }
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (fault) {
    const int f = fault_after_hang(fault, calls, "HOPN");
    if (f == F_DIE || f == F_FAILOPEN) {
      count_call(calls, "NOPN");
      return -ENODEV;
    }
  }
  paced_t* p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->fault = fault ? strdup(fault) : NULL;
  p->calls = calls ? strdup(calls) : NULL;
  p->rec_fd = -1;
  p->in_fd = -1;
  p->frozen = frozen;
  p->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->tfd < 0) {
    free(p);
    return -errno;
  }
  if (stream == SND_PCM_STREAM_PLAYBACK && record)
    p->rec_fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (stream == SND_PCM_STREAM_CAPTURE && infile) p->in_fd = open(infile, O_RDONLY | O_CLOEXEC);
  if (stream == SND_PCM_STREAM_CAPTURE && leap) {
    FILE* f = fopen(leap, "re");
    unsigned long long at = 0;
    long long ms = 0;
    if (f && fscanf(f, "%llu %lld", &at, &ms) == 2 && ms > 0) {
      p->leap_at = at;
      p->leap_ns = ms * 1000000LL;
    }
    if (f) fclose(f);
  }

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Paced test device";
  p->io.callback = &paced_callback;
  p->io.private_data = p;
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  p->io.poll_fd = p->tfd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    paced_close(&p->io);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  if (p->rec_fd >= 0) rec_write(p, "OPEN", 0, NULL, 0);
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(qevpaced);
