/* Flat progress and stop-request functions for the procedural engine. */
#ifndef RV_TASK_PROGRESS_C_H
#define RV_TASK_PROGRESS_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int task_get_stop(void);
void task_set_stop(int flag);
void task_set_stage_text(const char *text);
void task_set_current_item(const char *text);
void task_set_total(uint64_t value);
void task_set_done(uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
