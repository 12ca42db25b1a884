-- por_caducar: caduca en los próximos 30 días (o ya caducó).
SELECT id, nombre, categoria, existencia, existencia_minima, costo_unitario, proveedor,
       caducidad, observaciones,
       existencia <= existencia_minima AS bajo_minimo,
       COALESCE(caducidad <= date('now', 'localtime', '+30 days'), 0) AS por_caducar
FROM consultorio_inventario
ORDER BY bajo_minimo DESC, por_caducar DESC, nombre, id;
