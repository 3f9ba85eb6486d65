// The agent's ends of the job pipes to qrnam: the job data pipes it serves, the signaling job
// pipe and the kill-command pipe. The state is process-wide and unlocked: callers serialise.
#pragma once

namespace plat {
struct PipeServer;
}

inline constexpr int OS_PROC_MAX_PIPES = 2000;

int OS_PROC_get_number_of_pipes();
int OS_PROC_get_pipe_timeout();
int OS_PROC_get_pipe_increase_step();
int OS_PROC_get_pipe_decrease_step();
int OS_PROC_get_pipe_get_max_step();

// (Re)creates the data pipes; *flag 1 when qrnam was told to reconnect. 1, or 2 (a count above
// 2,000 creates nothing).
int OS_PROC_Create_Job_data_pipes(int* flag);
int OS_PROC_Reset_Job_data_pipe(int number);
// Grows (creating old..new-1) or shrinks (closing new..old-1). A growth above 2,000 gives 2 and
// creates nothing; one that fails halfway closes what it made.
int OS_PROC_add_data_array_pipes(int new_count, int old_count);
void OS_PROC_free_pipe_array();
plat::PipeServer** OS_PROC_get_data_pipes();
plat::PipeServer* OS_PROC_get_data_pipe(int number);
// The listening descriptor of data pipe `number`, for overlapped-style users; -1 for none.
int OS_PROC_get_data_pipe_fd(int number);
int OS_PROC_get_pipe_count();
int OS_PROC_get_min_number_of_pipes();

void OS_PROC_Create_existing_signaling_job_pipe();
// 1 sent, 5 qrnam is not running (or its state cannot be told), 2 not sent after 5 attempts.
int OS_PROC_write_to_signaling_job_pipe(const char* text);
void OS_PROC_close_signaling_job_pipe();
int OS_PROC_Create_kill_cmd_listener_pipe();
// 0 sent, 1 not sent.
int OS_PROC_write_cmd_listener_pipe(const char* text);
