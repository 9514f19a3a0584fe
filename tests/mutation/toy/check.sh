# The toy's tests: three years, and not 2000, which a divisor of 400 alone
# tells apart.
[ "$(./toy 2024)" = 1 ] && [ "$(./toy 2023)" = 0 ] && [ "$(./toy 1900)" = 0 ]
