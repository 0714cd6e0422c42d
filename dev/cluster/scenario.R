# One fault scenario on the test cluster (see dev/cluster/run): sets up the
# backend's plan on the test hosts, makes one long call while
# dev/cluster/fault injects the fault, and prints one row of the scenario
# table: the backend, the fault, whether the values are identical to the
# sequential ones (bit for bit), the time against the same call without a
# fault, the slices computed again, what the user saw, and for a lost host
# under plan(cluster) with the automatic deadline, the bound it should keep
# (one deadline, as the call computed it, plus twice the no-fault time).
#
# Run by dev/cluster/run, which passes everything through DVK_* variables:
#   DVK_BACKEND  sequential (writes the reference values), cluster, mirai, slurm
#   DVK_FAULT    none, kill, host, cut, stop, scancel, delay
#   DVK_N        elements of the call
#   DVK_BUILD    the build folder (reference values, ssh key, markers)
#   DVK_ADDRS    the hosts' addresses; DVK_MAIN the main process's address
#   DVK_BASE     seconds of the same call without a fault (empty for none)
#   DVK_TIMEOUT  dravik.slice_timeout for this call (empty: the default)
#   DVK_TMPL     the Slurm job template; DVK_LIB the library with dravik
# Writes DVK_BUILD/status ("ok" or "fail: ...") for dev/test.

env <- function(name, default = "") {
  v <- Sys.getenv(name)
  if (nzchar(v)) v else default
}
backend <- env("DVK_BACKEND")
fault <- env("DVK_FAULT", "none")
n <- as.numeric(env("DVK_N", "3e7"))
build <- env("DVK_BUILD")
addrs <- strsplit(env("DVK_ADDRS"), " ")[[1]]
main <- env("DVK_MAIN")
base <- suppressWarnings(as.numeric(env("DVK_BASE", NA)))
timeout <- suppressWarnings(as.numeric(env("DVK_TIMEOUT", NA)))
lib <- env("DVK_LIB")
marker <- function(name) file.path(build, "markers", name)
status <- function(s) writeLines(s, file.path(build, "status"))
status("fail: the scenario did not finish")

suppressPackageStartupMessages(library(dravik))
options(dravik.progress = FALSE)

# The inputs: fixed, and alike for every scenario.
set.seed(14)
mu <- runif(n, -3, 3)
sd <- runif(n, 0.05, 3)
ref_file <- file.path(build, "reference.bin")

if (backend == "sequential") {
  t <- system.time(v <- lnormHdiWidth(0.95, mu, sd))[["elapsed"]]
  writeBin(v, ref_file)
  cat(sprintf("sequential reference: %.3g elements in %.1f s\n", n, t))
  status("ok")
  quit(save = "no")
}

suppressPackageStartupMessages(library(future))
# The hosts share this file system, but a process that ssh starts gets R's
# default libraries: the workers are given these, the ones this process has
# (where dev/cluster/run installed what the backends need).
libs <- unique(c(lib, .libPaths()))
ssh_opts <- c("-i", file.path(build, "ssh", "id"),
              "-o", paste0("UserKnownHostsFile=", file.path(build, "ssh", "known_hosts")),
              "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes",
              "-o", "ConnectTimeout=5", "-o", "LogLevel=ERROR")
label <- switch(backend,
  cluster = sprintf("cluster, ssh (%d hosts)", length(addrs)),
  `cluster-timeout` = sprintf("cluster, ssh, timeout = 60 (%d hosts)", length(addrs)),
  mirai = sprintf("mirai, TCP (%d daemons)", length(addrs)),
  slurm = sprintf("Slurm, batchtools (%d nodes)", length(addrs))
)

# --- the backend ----------------------------------------------------------------
if (backend %in% c("cluster", "cluster-timeout")) {
  # The workers dial back to the main process on the bridge's address.
  # "cluster-timeout" gives parallelly a socket timeout of 60 s: the time it
  # waits for a relaunched worker to connect back (30 days by default, which
  # its connectTimeout does not shorten when ssh fails at once), and the
  # longest a worker waits idle for its next task.
  psock_timeout <- if (backend == "cluster-timeout") 60 else 2592000
  plan(cluster, workers = addrs, master = main, user = "root", homogeneous = TRUE,
       rshopts = ssh_opts, rscript_libs = libs, revtunnel = FALSE,
       rscript_envs = c(SLURM_CONF = env("SLURM_CONF")), connectTimeout = 30,
       timeout = psock_timeout)
} else if (backend == "mirai") {
  # Daemons on the hosts, started over ssh, dial in over TCP.  The ssh
  # wrapper (made by dev/cluster/run) holds the key and known_hosts options.
  port <- 17000L + Sys.getpid() %% 1000L
  mirai::daemons(n = 1L, url = sprintf("tcp://%s:%d", main, port),
                 remote = mirai::ssh_config(remotes = paste0("ssh://", addrs),
                                            command = file.path(build, "ssh", "ssh"),
                                            rscript = sprintf("env R_LIBS=%s SLURM_CONF=%s Rscript",
                                                              paste(libs, collapse = ":"),
                                                              env("SLURM_CONF"))))
  for (i in seq_len(150)) { # up to 30 s for the daemons to connect
    if (isTRUE(mirai::status()$connections >= length(addrs))) break
    Sys.sleep(0.2)
  }
  if (!isTRUE(mirai::status()$connections >= length(addrs))) {
    stop("only ", mirai::status()$connections, " of ", length(addrs), " mirai daemons connected")
  }
  plan(future.mirai::mirai_cluster)
} else if (backend == "slurm") {
  # One Slurm job per slice; the registries go to the working directory.
  plan(future.batchtools::batchtools_slurm, template = env("DVK_TMPL"),
       workers = length(addrs), resources = list(envs = c(R_LIBS = paste(libs, collapse = ":"))))
} else {
  stop("unknown backend ", backend)
}

# Counts the slices launched, to find those launched more than once.
launched <- new.env()
launched$labels <- character()
invisible(suppressMessages(trace("future", where = asNamespace("future"), print = FALSE,
  tracer = bquote({
    if (is.character(label) && length(label) == 1L && grepl("^dravik[ -]slice", label)) {
      assign("labels", c(get("labels", envir = .(launched)), label), envir = .(launched))
    }
  }))))

# Times every exchange of the call with a worker (dravik's exchange(), which
# each launch, look, taking of values and cancel goes through), with the
# bound it ran under, `limit` seconds, read at the exchange's end, as the
# call computed it.
exchanges <- new.env()
exchanges$open <- numeric()
exchanges$done <- list()
ex_enter <- function() exchanges$open <- c(exchanges$open, proc.time()[["elapsed"]])
ex_leave <- function(limit) {
  t0 <- exchanges$open[length(exchanges$open)]
  exchanges$open <- exchanges$open[-length(exchanges$open)]
  exchanges$done[[length(exchanges$done) + 1L]] <-
    c(limit = limit, seconds = proc.time()[["elapsed"]] - t0)
}
invisible(suppressMessages(trace("exchange", where = asNamespace("dravik"), print = FALSE,
  tracer = bquote(.(ex_enter)()), exit = bquote(.(ex_leave)(limit)))))

if (!is.na(timeout)) options(dravik.slice_timeout = timeout)

# --- the call, with the fault -----------------------------------------------------
warns <- character()
told <- NA_integer_ # the slices recomputed, as the warning's fields give them
here <- 0L # of which in this process
invisible(file.create(marker("start")))
t0 <- proc.time()[["elapsed"]]
res <- withCallingHandlers(
  tryCatch(lnormHdiWidth(0.95, mu, sd), error = function(e) e),
  warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    if (is.numeric(w$recomputed)) told <<- sum(told, w$recomputed, w$local, na.rm = TRUE)
    if (is.numeric(w$local)) here <<- here + as.integer(w$local)
    invokeRestart("muffleWarning")
  })
t <- proc.time()[["elapsed"]] - t0
invisible(file.create(marker("end")))
writeLines(format(t), file.path(build, "time"))
# The fault's own account (when it fired, whether the harness had to lift it).
for (i in seq_len(25)) if (file.exists(marker("fault-done")) || fault == "none") break else Sys.sleep(0.2)
report <- if (file.exists(marker("fault"))) readLines(marker("fault"), warn = FALSE) else character()
lifted <- any(grepl("lifted by the harness", report))

# --- the row ----------------------------------------------------------------------------
errored <- inherits(res, "error")
same <- if (errored) NA else {
  ref <- readBin(ref_file, "double", n)
  identical(res, ref, num.eq = FALSE) # bit for bit
}
labels <- launched$labels
relaunched <- sum(duplicated(labels))
msg <- if (errored) {
  paste("error:", conditionMessage(res))
} else if (length(warns)) {
  paste("warning:", paste(unique(warns), collapse = " / "))
} else {
  "none"
}
# The count of recomputed slices as the warning gives it (its field, or its
# text), or else the slices launched more than once.
said <- regmatches(msg, regexpr("[0-9]+ (of [0-9]+ )?slices?", msg))
recomputed <- if (!is.na(told)) told else if (length(said)) as.integer(sub(" .*", "", said)) else relaunched
oneline <- function(s) gsub("[|]", "/", gsub("\\s+", " ", s))
fault_txt <- if (fault == "none") "none" else paste(c(oneline(report[1L]), if (lifted) "(lifted by the harness)"), collapse = " ")
timing <- if (is.na(base)) sprintf("%.1f s", t) else sprintf("%.1f s vs %.1f s (%.2fx)", t, base, t / base)
if (!is.na(timeout)) timing <- paste0(timing, sprintf(", slice_timeout %g s", timeout))
# A lost host under plan(cluster) with the automatic deadline should cost
# at most one such deadline and twice the call's time without a fault.
# The deadline is that of the exchange the fault held longest (a launch to
# the lost worker), as the call computed it; the bound adds twice the
# no-fault time of this run.
bound <- "-"
if (backend %in% c("cluster", "cluster-timeout") && fault == "host" && is.na(timeout) &&
    !is.na(base) && length(exchanges$done)) {
  ex <- do.call(rbind, exchanges$done)
  i <- which.max(ex[, "seconds"])
  lim <- ex[i, "limit"]
  b <- lim + 2 * base
  bound <- sprintf("%s: %.1f s vs %.1f s + 2 x %.1f s = %.1f s (the deadline of an exchange, which took %.1f s)",
                   if (!errored && t <= b) "met" else "NOT met", t, lim, base, b, ex[i, "seconds"])
}
cat(sprintf("| %s | %s | %s | %s | %s | %s | %s |\n", label, fault_txt,
            if (errored) "no values" else if (same) "identical" else "DIFFERENT",
            timing, if (here > 0) sprintf("%d (%d in the calling process)", recomputed, here)
                    else recomputed,
            oneline(substr(msg, 1, 240)), bound))
status(if (errored) paste("fail: the call ended with an error")
       else if (!same) "fail: the values differ from the sequential ones"
       else if (lifted) "fail: the call waited until the harness lifted the fault"
       else "ok")
invisible(file.create(marker("done")))
# The plan's workers are ended by dev/cluster/run (a stopped or cut-off worker
# would make a shutdown wait); only mirai's dispatcher is asked to go.
if (backend == "mirai") invisible(tryCatch(mirai::daemons(0), error = function(e) NULL))
quit(save = "no")
