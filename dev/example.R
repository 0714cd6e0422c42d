# The 95% highest-density intervals of a few log-normal distributions.
library(dravik)

d <- data.frame(meanlog = c(0, 1, 0, 0, 2), sdlog = c(1, 1, 0.5, 2, 3))
d$width <- lnormHdiWidth(0.95, d$meanlog, d$sdlog)
d <- cbind(d, lnormHdi(0.95, d$meanlog, d$sdlog))
print(d, digits = 7)
