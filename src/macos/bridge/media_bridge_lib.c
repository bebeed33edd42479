/*
 * The media bridge library, loaded by media_bridge.pl into /usr/bin/perl.
 * Built only for macOS (clang, blocks, libSystem only); MediaRemote is opened
 * at run time. Exports bootstrap and now_playing as XSUBs: both ignore
 * perl's arguments and push nothing on its stack.
 *
 * Prints one line "%d %d\n": state (1 playing, 0 not, -1 unknown) and pid
 * (0 when none).
 */
#include <dispatch/dispatch.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*is_playing_fn)(dispatch_queue_t, void (^)(unsigned char));
typedef void (*pid_fn)(dispatch_queue_t, void (^)(int32_t));

static void *media_remote;

/* A completion may arrive after its wait timed out: the shared box is
 * reference counted so the late block never writes into freed memory. */
struct answer_box {
    volatile int32_t value;
    volatile int32_t refs;
    dispatch_semaphore_t done;
};

static struct answer_box *box_new(int32_t initial) {
    struct answer_box *box = calloc(1, sizeof *box);
    if (box == NULL) return NULL;
    box->value = initial;
    box->refs = 2;
    box->done = dispatch_semaphore_create(0);
    return box;
}

static void box_release(struct answer_box *box) {
    if (__sync_sub_and_fetch(&box->refs, 1) == 0) {
        dispatch_release(box->done);
        free(box);
    }
}

void bootstrap(void *perl, void *cv) {
    (void)perl;
    (void)cv;
    media_remote = dlopen("/System/Library/PrivateFrameworks/MediaRemote.framework/MediaRemote", RTLD_LAZY);
}

void now_playing(void *perl, void *cv) {
    (void)perl;
    (void)cv;
    int state = -1;
    int pid = 0;
    dispatch_queue_t queue = dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0);
    is_playing_fn is_playing =
        media_remote ? (is_playing_fn)dlsym(media_remote, "MRMediaRemoteGetNowPlayingApplicationIsPlaying") : NULL;
    if (is_playing != NULL) {
        struct answer_box *box = box_new(-1);
        if (box == NULL) goto print;
        is_playing(queue, ^(unsigned char playing) {
          box->value = playing ? 1 : 0;
          dispatch_semaphore_signal(box->done);
          box_release(box);
        });
        long timed_out = dispatch_semaphore_wait(box->done, dispatch_time(DISPATCH_TIME_NOW, 2LL * NSEC_PER_SEC));
        int32_t answer = box->value;
        box_release(box);
        if (timed_out) {
            printf("%d %d\n", -1, 0);
            fflush(stdout);
            return;
        }
        state = answer;
        pid_fn get_pid = (pid_fn)dlsym(media_remote, "MRMediaRemoteGetNowPlayingApplicationPID");
        if (get_pid != NULL) {
            struct answer_box *pid_box = box_new(0);
            if (pid_box != NULL) {
                get_pid(queue, ^(int32_t value) {
                  pid_box->value = value;
                  dispatch_semaphore_signal(pid_box->done);
                  box_release(pid_box);
                });
                if (dispatch_semaphore_wait(pid_box->done, dispatch_time(DISPATCH_TIME_NOW, 2LL * NSEC_PER_SEC)) == 0)
                    pid = pid_box->value;
                box_release(pid_box);
            }
        }
    }
print:
    printf("%d %d\n", state, pid);
    fflush(stdout);
}
