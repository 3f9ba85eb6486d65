// Measurements: a count of events with a total over a period, one line of the calling thread's
// CSV file under MEASURE.
#pragma once

// Measure types, calc types and units of a record.
inline constexpr int GM_MEASURE_TYPE_CPU = 0;
inline constexpr int GM_MEASURE_TYPE_IO = 1;
inline constexpr int GM_MEASURE_TYPE_FORK = 2;
inline constexpr int GM_MEASURE_TYPE_FUNC_CALL = 4;
inline constexpr int GM_MEASURE_TYPE_CM_CALL = 5;
inline constexpr int GM_MEASURE_CALC_TOTAL = 0;
inline constexpr int GM_MEASURE_CALC_AVERAGE = 1;
inline constexpr int GM_MEASURE_UNIT_PERCENT = 0;
inline constexpr int GM_MEASURE_UNIT_MS = 1;

struct GM_MEASURE_record {
    int number_of_measures;   // a record with 0 or fewer is not written
    char start_time[7];       // HHMMSS
    char end_time[7];
    char start_date[9];       // YYYYMMDD
    char end_date[9];
    int measure_type;
    int calc_type;
    int unit;
    double total;
    char name[104];           // written in the comments column
};

// Resets the calling thread's measurement state.
void GM_MEASURE_init();
// Tests only: the agent version is read again at the next file's naming. Call while no other
// thread measures.
void GM_MEASURE_reset_for_tests();
// Appends the record to the calling thread's measurement file; 1, or 2 on failure.
int GM_MEASURE_write_stats(GM_MEASURE_record record);
// Times named calls between a start (end_call 0) and an end call and flushes the collected
// statistics every WRITE_MEASURES_INTERVAL minutes; 1.
int GM_MEASURE_function_calls(int end_call, int cm_call, const char* function, const char* action);
// Writes one record per collected call and empties the thread's list.
void GM_MEASURE_write_all_func_stats();
// The tag of the calling thread in metric names (tag holds at least 33 bytes); 1.
int gm_measure_get_metric_proc_tag(char* tag);
