# Installs the R packages that dravik's tooling needs and this R lacks:
# every package that DESCRIPTION's Depends, Imports, LinkingTo and Suggests
# name (so that the list cannot drift from the package's own), plus the
# names given on the command line (what a script needs beyond the package:
# the test cluster's backends, the benchmarks' baselines, the site's tools).
#
#   Rscript dev/install-r-packages.R [--description=FILE] [PACKAGE...]
#
# A PACKAGE may carry a constraint as DESCRIPTION writes it, e.g.
# 'evaluate (>= 0.24)'.  dev/test, dev/cluster/run and bench/run run it from
# the source tree's root; a tool that is not a dependency of the package (a
# site builder, say) is installed the same way: Rscript
# dev/install-r-packages.R pkgdown.
#
# A package counts as present when its installed DESCRIPTION (the copy first
# on the library path, the one that loads) meets every constraint on it, and
# the same holds for its own Depends, Imports and LinkingTo, recursively: the
# closure is read from the installed packages' DESCRIPTIONs where they are
# installed, and from the repositories' index where they are not.  Nothing
# is loaded here: a namespace loaded in this process would stay loaded in its
# old version once a newer one is installed, and a later check that loads
# would fail though the install succeeded.  After the installs, a fresh R
# process loads every package named, which is the proof that they work.
# What is missing, with what it needs, comes from the repositories that
# getOption("repos") names, built on every core this process may use
# (nproc), into the first library of .libPaths() that can be written (not
# R's own); when there is none, into the folder R_LIBS_USER names, made
# first.
# Before the builds, the Debian libraries that some of them compile against
# are installed with apt-get (as root), when missing.
#
# Exits non-zero, saying what is missing, when a package cannot be had.

args <- commandArgs(trailingOnly = TRUE)
desc_file <- "DESCRIPTION"
is_opt <- startsWith(args, "--description=")
if (any(is_opt)) desc_file <- sub("^--description=", "", args[is_opt][length(args[is_opt])])
extra <- args[!is_opt]

# --- what is needed --------------------------------------------------------
# "name (>= 1.2)" fields of DESCRIPTION, as a table of names and constraints.
parse_deps <- function(x) {
  x <- trimws(unlist(strsplit(x, ",", fixed = TRUE)))
  x <- x[nzchar(x)]
  name <- trimws(sub("\\(.*", "", x))
  cons <- ifelse(grepl("\\(", x), trimws(sub(".*\\((.*)\\).*", "\\1", x)), "")
  data.frame(name = name, op = trimws(sub("[0-9].*", "", cons)),
             version = trimws(sub("^[^0-9]*", "", cons)), stringsAsFactors = FALSE)
}
fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
desc <- read.dcf(desc_file, fields = fields)
need <- do.call(rbind, lapply(desc[1, !is.na(desc[1, ])], parse_deps))
if (is.null(need)) need <- parse_deps(character())
need <- rbind(need, parse_deps(extra))
# R itself, and the base packages, which every R has.
base <- rownames(installed.packages(lib.loc = .Library, priority = "base"))
need <- need[!need$name %in% c("R", base), , drop = FALSE]
need <- need[!duplicated(need$name), , drop = FALSE]

# --- what is installed, and what is missing --------------------------------
# Every installed package, the copy first on the library path only (the one
# that loads), read from its DESCRIPTION.
inst <- utils::installed.packages(lib.loc = .libPaths(), noCache = TRUE)
inst <- inst[!duplicated(inst[, "Package"]), , drop = FALSE]
rownames(inst) <- inst[, "Package"]
meets <- function(version, op, want) {
  !nzchar(op) || isTRUE(do.call(op, list(package_version(version), package_version(want))))
}
deps_of <- function(row) { # the Depends, Imports and LinkingTo of a DESCRIPTION row
  f <- row[intersect(c("Depends", "Imports", "LinkingTo"), names(row))]
  parse_deps(paste(f[!is.na(f)], collapse = ","))
}
repos <- getOption("repos")
repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
avail <- NULL # the repositories' index, read when first needed
unavailable <- character()
# A walk over the closure: a package goes to `install` when it is not
# installed or its installed version fails a constraint met on the way; its
# dependencies are then those of the version the repositories have.
install <- character()
seen <- character()
queue <- need
while (nrow(queue)) {
  r <- queue[1, ]
  queue <- queue[-1, , drop = FALSE]
  if (r$name %in% c("R", base)) next
  if (!r$name %in% install &&
      !(r$name %in% rownames(inst) && meets(inst[r$name, "Version"], r$op, r$version))) {
    install <- c(install, r$name)
    seen <- c(seen, r$name)
    if (!length(repos)) next
    if (is.null(avail)) avail <- utils::available.packages(repos = repos)
    if (!r$name %in% rownames(avail)) {
      unavailable <- c(unavailable, r$name)
      next
    }
    queue <- rbind(queue, deps_of(avail[r$name, ]))
  } else if (!r$name %in% seen) {
    seen <- c(seen, r$name)
    row <- if (r$name %in% install) avail[r$name, ] else inst[r$name, ]
    if (!is.null(row)) queue <- rbind(queue, deps_of(row))
  }
}
miss <- intersect(need$name, install)
if (!length(install)) quit(save = "no")
# The packages named that are installed already but need a dependency.
if (!length(miss)) miss <- install

if (!length(repos)) {
  stop("the R packages ", paste(miss, collapse = ", "), " are missing and no package ",
       "repository is set.\nSet one, e.g. with\n",
       "  options(repos = c(CRAN = \"<your CRAN mirror>\"))\n",
       "in ~/.Rprofile (or the file that R_PROFILE_USER names), then run again.",
       call. = FALSE)
}
if (length(unavailable)) {
  stop("not in the repositories (", paste(repos, collapse = ", "), "): ",
       paste(unique(unavailable), collapse = ", "), call. = FALSE)
}

# --- where they go ---------------------------------------------------------
writable <- function(d) dir.exists(d) && file.access(d, 2L) == 0L
libs <- .libPaths()
libs <- libs[normalizePath(libs, mustWork = FALSE) != normalizePath(.Library, mustWork = FALSE)]
lib <- Filter(writable, libs)[1]
if (is.na(lib)) {
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  if (is.na(lib) || !nzchar(lib)) stop("no library can be written, and R_LIBS_USER is not set", call. = FALSE)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  if (!writable(lib)) stop("cannot make the library ", lib, call. = FALSE)
  .libPaths(c(lib, .libPaths()))
}

# --- the system libraries they compile against -----------------------------
# Debian's development packages for the R packages (anywhere in the
# dependencies of what is installed) that do not build without them: fs
# (testthat's) needs libuv, pkgdown's dependencies most of the others.  Those
# that bundle a copy of their library when the system has none (stringi's
# ICU, nanonext's NNG and mbedTLS, with cmake) need no more.
sysreqs <- list(
  fs = "libuv1-dev",
  curl = "libcurl4-openssl-dev",
  openssl = "libssl-dev",
  xml2 = "libxml2-dev",
  textshaping = c("libharfbuzz-dev", "libfribidi-dev", "libfreetype6-dev"),
  systemfonts = c("libfontconfig1-dev", "libfreetype6-dev"),
  ragg = c("libfreetype6-dev", "libpng-dev", "libtiff5-dev", "libjpeg-dev", "libwebp-dev"),
  png = "libpng-dev",
  websocket = "libssl-dev",
  data.table = "zlib1g-dev",
  nanonext = "cmake"
)
built <- install
debs <- unique(unlist(sysreqs[intersect(names(sysreqs), built)], use.names = FALSE))
if (length(debs) && nzchar(Sys.which("dpkg-query"))) {
  installed_debs <- vapply(debs, function(d) {
    s <- suppressWarnings(system2("dpkg-query", c("-W", shQuote("-f=${db:Status-Abbrev}"), d),
                                  stdout = TRUE, stderr = FALSE))
    length(s) > 0 && startsWith(s[1], "ii")
  }, logical(1))
  debs <- debs[!installed_debs]
  if (length(debs)) {
    if (Sys.info()[["effective_user"]] == "root" && nzchar(Sys.which("apt-get"))) {
      message("==> installing ", paste(debs, collapse = " "), " (for the R packages' builds)")
      apt <- c("-o", "DPkg::Lock::Timeout=600", "-qq")
      Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
      if (system2("apt-get", c(apt, "install", "-y", "--no-install-recommends", debs),
                  stdout = FALSE) != 0) {
        system2("apt-get", c(apt, "update"))
        system2("apt-get", c(apt, "install", "-y", "--no-install-recommends", debs), stdout = FALSE)
      }
    } else {
      message("the builds of ", paste(intersect(names(sysreqs), built), collapse = ", "),
              " may need the system libraries ", paste(debs, collapse = " "))
    }
  }
}

# --- the installs ----------------------------------------------------------
# The cores this process may run on (nproc follows a CPU affinity such as
# taskset's; detectCores() counts the machine's).
ncpus <- suppressWarnings(as.integer(tryCatch(system2("nproc", stdout = TRUE, stderr = FALSE),
                                              error = function(e) NA)[1]))
if (is.na(ncpus)) ncpus <- parallel::detectCores()
ncpus <- max(1L, ncpus, na.rm = TRUE)
logs <- file.path(tempdir(), "install-logs")
dir.create(logs, showWarnings = FALSE)
message("==> installing R packages into ", lib, ": ", paste(miss, collapse = " "),
        " (", length(install), " with their dependencies, on ", ncpus, " cores)")
t0 <- proc.time()[["elapsed"]]
# Every package of the closure that is missing or too old, not only `miss`:
# install.packages() follows the dependencies of the packages it installs,
# but neither the versions they require of a dependency already installed
# nor the dependencies of such a dependency, which may lie in a library that
# is not on the path (a site library left out of R_LIBS_SITE, say).
utils::install.packages(install, lib = lib, repos = repos, Ncpus = ncpus,
                        quiet = TRUE, keep_outputs = logs)

# --- the proof: every package named loads, in a fresh R process --------------
# With this process's library path, which may have gained `lib`.
check <- tempfile(fileext = ".R")
writeLines(c(
  sprintf("need <- %s", paste(deparse(need), collapse = "\n")),
  "ok <- vapply(seq_len(nrow(need)), function(i) {",
  "  n <- need$name[i]",
  "  if (!suppressWarnings(suppressMessages(requireNamespace(n, quietly = TRUE)))) return(FALSE)",
  "  !nzchar(need$op[i]) || isTRUE(do.call(need$op[i], list(utils::packageVersion(n),",
  "                                        package_version(need$version[i]))))",
  "}, logical(1))",
  "writeLines(need$name[!ok])"), check)
r_libs <- paste(.libPaths(), collapse = .Platform$path.sep)
failed <- system2(file.path(R.home("bin"), "Rscript"), c("--no-echo", shQuote(check)),
                  stdout = TRUE, env = paste0("R_LIBS=", shQuote(r_libs)))
if (!is.null(attr(failed, "status"))) failed <- need$name
if (length(failed)) {
  for (f in list.files(logs, pattern = "[.]out$", full.names = TRUE)) {
    out <- readLines(f, warn = FALSE)
    if (any(grepl("^ERROR", out))) {
      message("--- ", basename(f), " (last lines)")
      message(paste(utils::tail(out, 25), collapse = "\n"))
    }
  }
  first <- vapply(failed, function(n) {
    f <- find.package(n, lib.loc = .libPaths(), quiet = TRUE)
    if (length(f)) paste0(n, " (loads from ", dirname(f[1]), ")") else n
  }, "")
  stop("could not install: ", paste(first, collapse = ", "), call. = FALSE)
}
message(sprintf("==> installed in %.0f s", proc.time()[["elapsed"]] - t0))
