# p50 latency and throughput against the number of callers, from the
# load generator's --plot-data output (see bench/run.sh):
#   gnuplot -e "datafile='plot.dat'; outfile='callers.svg'" bench/callers.gp
# Columns: callers, then p50 (µs) and calls/s of ping/bare, ping/plugin,
# query-small/direct, query-small/plugin, then the /query floor p50.
set terminal svg size 1000,420 dynamic font "sans,11"
set output outfile
set datafile missing "NaN"
set multiplot layout 1,2
set logscale x 2
set xtics (1, 2, 4, 16, 64)
set xlabel "callers"
set grid
set key top left
set logscale y
set ylabel "p50 (µs)"
set title "median latency"
plot datafile using 1:2 with linespoints lw 2 title "/ping, bare gRPC", \
     datafile using 1:4 with linespoints lw 2 title "/ping, plugin", \
     datafile using 1:6 with linespoints lw 2 title "/query, direct client", \
     datafile using 1:10 with linespoints lw 2 dt 2 title "/query floor (/ping + direct)", \
     datafile using 1:8 with linespoints lw 2 title "/query, plugin"
unset logscale y
set logscale y
set ylabel "calls/s"
set title "throughput"
set key bottom right
plot datafile using 1:3 with linespoints lw 2 title "/ping, bare gRPC", \
     datafile using 1:5 with linespoints lw 2 title "/ping, plugin", \
     datafile using 1:7 with linespoints lw 2 title "/query, direct client", \
     datafile using 1:9 with linespoints lw 2 title "/query, plugin"
unset multiplot
