# Checks that the cache dev/site filled (tools::R_user_dir("pkgdown",
# "cache")) holds every script that pkgdown's external_dependencies() lists,
# each with the integrity hash that pkgdown writes into the pages.
deps <- get("external_dependencies", asNamespace("pkgdown"))
src <- paste(deparse(body(deps), width.cutoff = 500L), collapse = " ")
m <- regmatches(src, gregexpr("url = \"[^\"]+\",\\s*integrity = \"[^\"]+\"", src))[[1]]
if (!length(m)) stop("cannot read the list of pkgdown's scripts", call. = FALSE)
cache <- tools::R_user_dir("pkgdown", "cache")
sri <- function(file, algo) {
  out <- system2("sh", c("-c", shQuote(sprintf("openssl dgst -%s -binary %s | base64 | tr -d '\\n'",
                                              algo, shQuote(file)))), stdout = TRUE)
  paste0(algo, "-", out)
}
bad <- character()
for (x in m) {
  url <- sub("^url = \"([^\"]+)\".*", "\\1", x)
  want <- sub(".*integrity = \"([^\"]+)\"$", "\\1", x)
  hits <- list.files(cache, pattern = paste0("^", gsub(".", "\\.", basename(url), fixed = TRUE), "$"),
                     recursive = TRUE, full.names = TRUE)
  if (length(hits) != 1 || !identical(sri(hits, sub("-.*", "", want)), want))
    bad <- c(bad, basename(url))
}
if (length(bad)) {
  stop("dev/site-deps lacks, or holds another version of: ", paste(bad, collapse = ", "),
       " (see dev/site-deps/README.md)", call. = FALSE)
}
cat(sprintf("pkgdown's %d scripts: from dev/site-deps, their hashes checked\n", length(m)))
