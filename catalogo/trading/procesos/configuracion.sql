SELECT id, exchange, cuenta, testnet, riesgo_porcentaje, monto_por_operacion, modo_monto,
       una_por_par, max_operaciones_dia, temporalidades, pares, lados, apalancamiento,
       stop_loss_porcentaje, take_profit_porcentaje, creado AS creado_ms
FROM trading_exchange
ORDER BY exchange, cuenta;
