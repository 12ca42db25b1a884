-- Alta con los valores por omisión (testnet incluido) o, si ya existe ese
-- exchange y cuenta, cambio solo de los campos que se pasan.
INSERT INTO trading_exchange (exchange, cuenta, testnet, riesgo_porcentaje, monto_por_operacion,
                              modo_monto, una_por_par, max_operaciones_dia, temporalidades, pares,
                              lados, apalancamiento, stop_loss_porcentaje, take_profit_porcentaje,
                              creado)
VALUES (
  lower(trim(:exchange)),
  COALESCE(trim(:cuenta), ''),
  COALESCE(:testnet, 1),
  COALESCE(:riesgo_porcentaje, 1),
  COALESCE(:monto_por_operacion, 0),
  COALESCE(:modo_monto, 'percent'),
  COALESCE(:una_por_par, 1),
  COALESCE(:max_operaciones_dia, 3),
  COALESCE(trim(:temporalidades), '15m,1h,4h'),
  COALESCE(upper(trim(:pares)), 'BTC/USDT,ETH/USDT'),
  COALESCE(:lados, 'both'),
  COALESCE(:apalancamiento, 1),
  COALESCE(:stop_loss_porcentaje, 1),
  COALESCE(:take_profit_porcentaje, 2),
  CAST(strftime('%s', 'now') AS INTEGER) * 1000
)
ON CONFLICT (exchange, cuenta) DO UPDATE SET
  testnet = COALESCE(:testnet, testnet),
  riesgo_porcentaje = COALESCE(:riesgo_porcentaje, riesgo_porcentaje),
  monto_por_operacion = COALESCE(:monto_por_operacion, monto_por_operacion),
  modo_monto = COALESCE(:modo_monto, modo_monto),
  una_por_par = COALESCE(:una_por_par, una_por_par),
  max_operaciones_dia = COALESCE(:max_operaciones_dia, max_operaciones_dia),
  temporalidades = COALESCE(trim(:temporalidades), temporalidades),
  pares = COALESCE(upper(trim(:pares)), pares),
  lados = COALESCE(:lados, lados),
  apalancamiento = COALESCE(:apalancamiento, apalancamiento),
  stop_loss_porcentaje = COALESCE(:stop_loss_porcentaje, stop_loss_porcentaje),
  take_profit_porcentaje = COALESCE(:take_profit_porcentaje, take_profit_porcentaje)
RETURNING id, exchange, cuenta, testnet, riesgo_porcentaje, apalancamiento, pares;
