# Where the calling process's time goes in a long parallel call, and how
# much of it future's exchanges with the workers take: lnormHdiWidth() of
# n = 3e7 elements (coverage 0.95, meanlog 0, sdlog uniform on (0.1, 3)) on
# three local workers of each of these plans:
#
#   cluster        plan(cluster) on a PSOCK cluster of 3 over loopback,
#                  the plan's defaults (gc = TRUE)
#   cluster-nogc   the same with gc = FALSE
#   mirai          plan(future.mirai::mirai_multisession, workers = 3)
#   mirai-tcp      mirai::daemons(3) listening on loopback TCP, and
#                  plan(future.mirai::mirai_cluster)
#   multisession   plan(multisession, workers = 3)
#   multicore      plan(multicore, workers = 3)
#
# for two builds of dravik: "after", the one installed first on the library
# path, and "before", the one in the library DRAVIK_BEFORE_LIB (unset: only
# "after" is measured), and any others that DRAVIK_CT_BUILDS names
# (NAME=LIBRARY,...); DRAVIK_CT_CONFIGS picks the plans (cluster,mirai,...).
# Each configuration runs in a fresh R process, once a round, in a fresh
# random order each round (DRAVIK_CT_ROUNDS, default 3), after a warm-up
# call of 10^6 elements.  In that process future's own functions are traced
# (trace(), here only, for the measurement): the seconds of the call spent
# in
#
#   api       the calls dravik makes to future::future(), resolved(),
#             value() and cancel(), in all;
#   wait      the part of it spent waiting for a worker to answer
#             (socketSelect() in resolved(), selectChildren() under
#             multicore, where dravik asks resolved() to wait up to a few
#             tens of milliseconds on the oldest slice: the process has
#             nothing else to do then);
#   exchange  api - wait: the process serialising, sending, receiving and
#             unserialising, and blocked in writes to a worker, while
#             that worker computes nothing;
#   cleanup   the part of it in future's calls to a worker other than the
#             futures themselves (grmall(), gc() and a no-op, under a
#             cluster plan), at launch and after a value, and their number;
#   launch    the part in sending the futures themselves;
#   receive   the part in taking the values (future's clean-up calls after
#             a value included).
#
# The table gives medians over the rounds, and every result is checked
# bit for bit against a sequential call (one, with the "after" build).  The
# figures go to vignettes/bench/cluster-time.csv (DRAVIK_CT_CSV).  Some 20 s
# a configuration and round on 15 cores: 15 minutes with both builds.
#
#   R CMD INSTALL -l build/before <main's tarball>
#   DRAVIK_BEFORE_LIB=build/before R_LIBS=build/lib Rscript bench/cluster-time.R

child <- Sys.getenv("DRAVIK_CT_CHILD")
n <- as.numeric(Sys.getenv("DRAVIK_CT_N", "3e7"))
workers <- 3L

if (nzchar(child)) {
  # --- one configuration, in its own process ------------------------------------
  suppressPackageStartupMessages({
    library(dravik)
    library(future)
  })
  options(dravik.progress = FALSE)
  set.seed(2026)
  s <- runif(n, 0.1, 3)
  cl <- NULL
  switch(child,
    sequential = plan(sequential),
    cluster = {
      cl <- parallelly::makeClusterPSOCK(workers)
      plan(cluster, workers = cl)
    },
    `cluster-nogc` = {
      cl <- parallelly::makeClusterPSOCK(workers)
      plan(cluster, workers = cl, gc = FALSE)
    },
    mirai = plan(future.mirai::mirai_multisession, workers = workers),
    `mirai-tcp` = {
      mirai::daemons(url = mirai::local_url(tcp = TRUE))
      mirai::launch_local(workers)
      for (i in 1:300) { # the daemons connect back: up to 30 s
        if (isTRUE(mirai::status()$connections >= workers)) break
        Sys.sleep(0.1)
      }
      plan(future.mirai::mirai_cluster)
    },
    multisession = plan(multisession, workers = workers),
    multicore = plan(multicore, workers = workers),
    stop("unknown configuration ", child)
  )
  invisible(lnormHdiWidth(0.95, 0, s[seq_len(1e6)]))

  # Seconds in each traced function, counted only at its outermost call
  # within its category; `api` covers the four functions dravik calls.
  tally <- new.env()
  tally$depth <- list()
  tally$start <- list()
  tally$seconds <- c()
  tally$count <- c()
  tally$in_launch <- FALSE
  enter <- function(what) {
    d <- tally$depth[[what]]
    if (is.null(d)) d <- 0L
    if (d == 0L) tally$start[[what]] <- proc.time()[[3L]]
    tally$depth[[what]] <- d + 1L
  }
  leave <- function(what) {
    d <- tally$depth[[what]] - 1L
    tally$depth[[what]] <- d
    if (d == 0L) {
      tally$seconds[what] <- sum(tally$seconds[what], proc.time()[[3L]] - tally$start[[what]],
                                 na.rm = TRUE)
      tally$count[what] <- sum(tally$count[what], 1, na.rm = TRUE)
    }
  }
  ns <- asNamespace("future")
  # (A second trace() of a function replaces the first: one for each.)
  hook <- function(fun, where, what) {
    tracer <- as.call(c(quote(`{`), lapply(what, function(w) call("enter", w))))
    exit <- as.call(c(quote(`{`), lapply(rev(what), function(w) call("leave", w))))
    eval(bquote(suppressMessages(trace(.(fun), where = .(where), print = FALSE,
                                       tracer = quote(.(tracer)), exit = quote(.(exit))))))
  }
  hook("future", ns, c("api", "in_future"))
  for (f in c("resolved", "value", "cancel")) hook(f, ns, "api")
  if (exists("cluster_call_blocking", envir = ns, inherits = FALSE)) {
    # A clean-up call made inside future::future() is one at launch.
    trace("cluster_call_blocking", where = ns, print = FALSE,
          tracer = quote(enter(if (isTRUE(tally$depth$in_future > 0L)) "cleanup_launch"
                               else "cleanup_value")),
          exit = quote(leave(if (isTRUE(tally$depth$in_future > 0L)) "cleanup_launch"
                             else "cleanup_value")))
    hook("node_call_nonblocking", ns, "launch")
    hook("receiveMessageFromWorker", ns, "receive")
  }
  hook("socketSelect", asNamespace("base"), "wait")
  # multicore's resolved() waits in selectChildren(), which future keeps in
  # the environment of that method.
  mc <- get0("resolved.MulticoreFuture", envir = ns, inherits = FALSE)
  if (is.function(mc) && exists("selectChildren", envir = environment(mc))) {
    hook("selectChildren", environment(mc), "wait")
  }

  # The machine's load at the end of the call (other processes share its
  # cores), as the kernel averages it over the last minute: the call's own
  # workers count some 3 of it.
  # (Where there is no /proc/loadavg the warning is muffled, not taken by an
  # exiting handler: see proc_stat() in tests/testthat/helper-parallel.R.)
  load_average <- function() {
    suppressWarnings(tryCatch(as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]),
                              error = function(e) NA_real_))
  }
  gc()
  start <- proc.time()[[3L]]
  x <- lnormHdiWidth(0.95, 0, s)
  wall <- proc.time()[[3L]] - start
  for (f in c("future", "resolved", "value", "cancel")) untrace(f, where = ns)
  get_or_0 <- function(x, what) if (is.null(x) || is.na(x[what])) 0 else unname(x[what])
  sec <- function(what) get_or_0(tally$seconds, what)
  cnt <- function(what) get_or_0(tally$count, what)
  # The values' fingerprint, to compare bits between processes.
  file <- tempfile()
  con <- file(file, "wb")
  writeBin(x, con)
  close(con)
  row <- data.frame(wall = wall, api = sec("api"), wait = sec("wait"),
                    exchange = sec("api") - sec("wait"),
                    cleanup_launch = sec("cleanup_launch"), cleanup_value = sec("cleanup_value"),
                    cleanup_calls = cnt("cleanup_launch") + cnt("cleanup_value"),
                    launch = sec("launch"), receive = sec("receive"),
                    load = load_average(),
                    md5 = unname(tools::md5sum(file)))
  if (!is.null(cl)) parallel::stopCluster(cl)
  if (startsWith(child, "mirai")) mirai::daemons(0)
  plan(sequential)
  cat("ROW", paste(format(row, digits = 4), collapse = ","), "\n")
  quit(save = "no")
}

# --- the driver ----------------------------------------------------------------------
rounds <- as.integer(Sys.getenv("DRAVIK_CT_ROUNDS", "3"))
after <- .libPaths()[1L]
libs <- c(after = after)
if (nzchar(Sys.getenv("DRAVIK_BEFORE_LIB"))) {
  libs <- c(before = normalizePath(Sys.getenv("DRAVIK_BEFORE_LIB")), libs)
}
# More builds to compare, as NAME=LIBRARY,NAME=LIBRARY.
for (b in strsplit(Sys.getenv("DRAVIK_CT_BUILDS"), ",")[[1]]) {
  b <- strsplit(b, "=", fixed = TRUE)[[1]]
  libs[[b[1]]] <- normalizePath(b[2])
}
configs <- strsplit(Sys.getenv("DRAVIK_CT_CONFIGS",
                               "cluster,cluster-nogc,mirai,mirai-tcp,multisession,multicore"),
                    ",")[[1]]
csv <- Sys.getenv("DRAVIK_CT_CSV", "vignettes/bench/cluster-time.csv")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
fields <- c("wall", "api", "wait", "exchange", "cleanup_launch", "cleanup_value",
            "cleanup_calls", "launch", "receive", "load", "md5")

run <- function(config, lib) {
  env <- c(sprintf("DRAVIK_CT_CHILD=%s", config), sprintf("DRAVIK_CT_N=%s", format(n)),
           sprintf("R_LIBS=%s", paste(c(lib, .libPaths()[-1L]), collapse = ":")))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                 env = env, stdout = TRUE, stderr = TRUE)
  line <- grep("^ROW ", out, value = TRUE)
  if (length(line) != 1L) {
    stop("the run of ", config, " failed:\n", paste(tail(out, 20), collapse = "\n"))
  }
  v <- strsplit(trimws(sub("^ROW ", "", line)), ",")[[1]]
  row <- as.data.frame(as.list(setNames(v, fields)), stringsAsFactors = FALSE)
  row[fields != "md5"] <- lapply(row[fields != "md5"], as.numeric)
  row
}

cat(sprintf("n = %s, %d workers, %d rounds; builds: %s\n", format(n, scientific = TRUE),
            workers, rounds, paste(sprintf("%s = %s", names(libs), libs), collapse = ", ")))
reference <- run("sequential", after)
cat(sprintf("sequential call: %.1f s\n", reference$wall))
set.seed(2026)
grid <- expand.grid(config = configs, build = names(libs), stringsAsFactors = FALSE)
rows <- list()
for (round in seq_len(rounds)) {
  for (i in sample(nrow(grid))) {
    r <- run(grid$config[i], libs[[grid$build[i]]])
    r$config <- grid$config[i]
    r$build <- grid$build[i]
    r$round <- round
    rows[[length(rows) + 1L]] <- r
    cat(sprintf("round %d  %-13s %-6s wall %5.1f s  exchange %5.1f s  cleanup %5.1f s (%d calls)%s\n",
                round, r$config, r$build, r$wall, r$exchange, r$cleanup_launch + r$cleanup_value,
                as.integer(r$cleanup_calls),
                if (r$md5 != reference$md5) "  VALUES DIFFER FROM THE SEQUENTIAL CALL" else ""))
  }
}
all <- do.call(rbind, rows)
num <- setdiff(fields, "md5")
med <- aggregate(all[num], all[c("config", "build")], median)
med$rounds <- aggregate(all["round"], all[c("config", "build")], length)$round
med$bits_identical <- aggregate(list(ok = all$md5 == reference$md5), all[c("config", "build")],
                                all)$ok
med$n <- n
med$workers <- workers
med$sequential <- reference$wall
med <- med[order(match(med$config, configs), match(med$build, names(libs))), ]
num_out <- c("wall", "api", "wait", "exchange", "cleanup_launch", "cleanup_value", "launch",
             "receive", "load", "sequential")
med[num_out] <- lapply(med[num_out], round, 2)
cat("\nMedians (seconds of the calling process; cleanup_calls a count):\n")
print(med[c("config", "build", "wall", "exchange", "wait", "cleanup_launch", "cleanup_value",
            "cleanup_calls", "launch", "receive", "bits_identical")], row.names = FALSE)
# The header says what was measured: the source tree's version and commit,
# and the version of dravik in each build's library ("after", the library
# first on the path, is normally the one installed from that tree).
source("bench/vignette-table.R")
built <- vapply(libs, function(l) utils::packageDescription("dravik", lib.loc = l)$Version, "")
header <- bench_header("bench/cluster-time.R", c(
  sprintf("Builds: %s.", paste(sprintf("%s = dravik %s from %s", names(libs), built, libs),
                               collapse = "; ")),
  sprintf("lnormHdiWidth() of n = %s, %d workers; medians of %d rounds; seconds of the calling process.",
          format(n, scientific = TRUE), workers, rounds)))
write_bench_csv(med[c("config", "build", "n", "workers", "rounds", "sequential",
                      setdiff(num_out, "sequential"), "cleanup_calls", "bits_identical")],
                csv, header)
cat("written to", csv, "\n")
if (!all(all$md5 == reference$md5)) stop("some parallel values differ from the sequential ones")
