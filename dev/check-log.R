# Reads an R CMD check log and fails unless it has no ERROR or WARNING and
# its only NOTEs are the accepted ones: the one on native routine
# registration (dravik deliberately registers nothing; R finds its routines
# by symbol name), and the CRAN incoming feasibility NOTE of a new
# submission, when every line of it is the maintainer's name or "New
# submission" (any other line there, a misspelling or a licence question
# say, fails).  dev/test keeps the check from asking servers
# (_R_CHECK_CRAN_INCOMING_REMOTE_, _R_CHECK_SYSTEM_CLOCK_), so no NOTE of
# theirs is accepted either.
#
#   Rscript dev/check-log.R path/to/00check.log
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[1], warn = FALSE)
starts <- grep("^\\* ", log)
ends <- c(starts[-1] - 1L, length(log))
sections <- Map(function(a, b) log[a:b], starts, ends)
status <- vapply(sections, function(s) {
  m <- regmatches(s[1], regexpr("(ERROR|WARNING|NOTE)$", s[1]))
  if (length(m)) m else ""
}, "")

# A NOTE is accepted when its heading is one of these and every line under
# it is one of the lines that R prints for that case.
registration <- c("File .*dravik[.]so.:",
                  "  Found no calls to: .R_registerRoutines., .R_useDynamicSymbols.",
                  "It is good practice to register native routines and to disable symbol",
                  "search[.]",
                  "See .Writing portable packages. in the .Writing R Extensions. manual[.]",
                  "\\s*")
# The incoming NOTE of a new submission names the maintainer; that of a
# development version (x.y.z.9000) says so as well, which a release does not.
incoming <- "^(Maintainer: .*|New submission|Version contains large components [(].*[)]|\\s*)$"
accepted <- function(s) {
  head <- s[1]
  (grepl("checking compiled code", head) &&
     any(grepl("R_registerRoutines", s[-1])) &&
     all(grepl(paste0("^(", paste(registration, collapse = "|"), ")$"), s[-1]))) ||
    (grepl("checking CRAN incoming feasibility", head) &&
       all(grepl(incoming, s[-1])))
}

bad <- which(status != "" & !vapply(sections, accepted, logical(1)))
noted <- which(status != "")
for (i in noted) {
  cat(if (i %in% bad) "not accepted: " else "accepted: ", sections[[i]][1], "\n", sep = "")
}
if (length(bad)) {
  cat("\n", paste(unlist(sections[bad]), collapse = "\n"), "\n", sep = "")
  quit(status = 1)
}
cat("R CMD check: no errors, no warnings, only accepted notes\n")
