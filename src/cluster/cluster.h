// Runs spread over several processes, started by an MPI launcher (mpirun,
// or a cluster's launcher such as srun) on one machine or many. Only the
// front door carries this module; without MPI it is a stand-in that does
// nothing, and a process started without a launcher never touches MPI.
//
// Rank 0 leads: it runs the front door's checks and writes every output
// and message. The other ranks wait for it, read their own byte range of
// each table (every process sees the same paths), and take part in the
// checks of the tables (each checks its range; rank 0 checks a table
// itself when the ranges cannot tell) and in learn, cv, class and split;
// every other command runs on rank 0 alone.
// When a run cannot be spread (an input that is no regular file, a range
// that cannot be settled, anything the one-process command reports), rank
// 0 runs the command alone, so outputs and reports are those of one
// process. A rank that fails or dies ends the whole job with a non-zero
// status; outputs are written to temporary files and renamed only when
// complete.
#pragma once

// First thing in main. Under an MPI launcher with more than one process:
// starts MPI, and on every rank but 0 takes part in rank 0's commands and
// ends the process with rank 0's exit status (never returning). Else
// nothing. Then main goes on as in a run of one process.
void cluster_start(int *argc, char ***argv);

// The processes of the run (1 without a launcher) and this one's rank.
int cluster_size();
int cluster_rank();

// The body of the front door's command `name` in a run of more than one
// process: learn, class, split and cv are spread (checking their tables
// side by side too); null for the commands that rank 0 runs alone.
// Dispatch runs it in place of the command's own when cluster_size() > 1.
typedef int (*spread_body)(int argc, char **argv);
spread_body spread_command(const char *name);
